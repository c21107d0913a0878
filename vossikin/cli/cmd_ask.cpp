// `vossikin ask PACK QUESTION`: a grounded answer from a pack, through the reader that
// load_reader chooses (the embedded model when it loads, else a local model server).
#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "vk/json.h"
#include "vk/llm/load_reader.h"
#include "vk/realm/pack.h"

namespace {

struct AskOptions {
  std::string pack;
  std::string question;
  std::string gguf;
  std::string http_base;
  bool json = false;
};

void print_record(const vk::llm::AnswerRecord& record, std::ostream& out) {
  using Shape = vk::llm::AnswerRecord::Shape;
  if (record.shape == Shape::Answer) {
    out << record.answer.value_or("") << "\n\n";
    out << "\u2014 sources: ";
    for (size_t i = 0; i < record.sources.size(); ++i) out << (i ? ", " : "") << record.sources[i];
    out << "\n\u2014 reader: " << record.model.value_or("(server default model)") << "\n";
    return;
  }
  out << "[" << record.note << "]\n";
  for (size_t i = 0; i < record.passages.size(); ++i) {
    const auto& p = record.passages[i];
    out << "\n[" << (i + 1) << "] " << p.doc << " (score " << p.score << ")\n" << p.snippet << "\n";
  }
}

void run_ask(const AskOptions& o) {
  vk::realm::LocalRealm realm = vk::realm::open_pack(o.pack);
  struct CloseOnExit {
    vk::realm::LocalRealm& realm;
    ~CloseOnExit() { realm.close(); }
  } closer{realm};

  std::optional<std::filesystem::path> gguf;
  if (!o.gguf.empty()) gguf = o.gguf;
  std::optional<std::string> http_base;
  if (!o.http_base.empty()) http_base = o.http_base;
  std::unique_ptr<vk::llm::Reader> reader = vk::llm::load_reader(gguf, http_base);
  vk::llm::AnswerRecord record = reader->answer(o.question, realm);
  if (o.json) {
    std::cout << vk::json::dump(record.to_json()) << "\n";
  } else {
    print_record(record, std::cout);
  }
}

}  // namespace

void add_ask_command(CLI::App& app) {
  auto options = std::make_shared<AskOptions>();
  CLI::App* ask = app.add_subcommand("ask", "Answer a question from a pack's passages with the reader model");
  ask->add_option("pack", options->pack, "The pack file (.vkn)")->required()->check(CLI::ExistingFile);
  ask->add_option("question", options->question, "The question")->required();
  ask->add_option("--gguf", options->gguf, "The reader model file (default: found in the usual places)");
  ask->add_option("--http-base", options->http_base,
                  "Base URL of a local OpenAI-compatible model server (default: LM Studio's)");
  ask->add_flag("--json", options->json, "Print the answer record as one JSON value");
  ask->callback([options] { run_ask(*options); });
}
