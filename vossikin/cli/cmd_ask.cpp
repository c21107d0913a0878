// `vossikin ask PACK QUESTION`: a grounded answer from a pack, through the reader that
// load_reader chooses (the embedded model when it loads, else a local model server, else
// the embedded reader's note with the passages).
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "cli_support.h"
#include "commands.h"
#include "vk/llm/load_reader.h"

namespace vk::cli {

namespace {

struct AskArgs {
  std::string pack;
  std::string question;
  std::string gguf;
  std::string http_base;
  bool json = false;
};

// The answer and its sources; or the note in brackets and every passage in full, since
// without an answer the passages are what the user reads.
void print_record(const vk::llm::AnswerRecord& record) {
  if (record.shape == vk::llm::AnswerRecord::Shape::Answer) {
    std::string sources;
    for (size_t i = 0; i < record.sources.size(); ++i) sources += (i ? ", " : "") + record.sources[i];
    print_line(record.answer.value_or("") + "\n\n\u2014 sources: " + sources + "\n\u2014 reader: " +
               record.model.value_or("(the server's default model)"));
    return;
  }
  print_line("[" + record.note + "]");
  for (size_t i = 0; i < record.passages.size(); ++i) {
    const auto& p = record.passages[i];
    std::ostringstream passage;
    passage << "\n[" << (i + 1) << "] " << p.doc << " (score " << p.score << ")\n" << p.snippet;
    print_line(passage.str());
  }
}

}  // namespace

void add_ask_command(CLI::App& app) {
  auto args = std::make_shared<AskArgs>();
  CLI::App* cmd = app.add_subcommand("ask", "answer a question from the pack's passages with the reader model");
  cmd->add_option("PACK", args->pack, "pack file (.vkn)")->required();
  cmd->add_option("QUESTION", args->question, "the question")->required();
  cmd->add_option("--gguf", args->gguf, "the reader model file (default: found in the usual places)");
  cmd->add_option("--http-base", args->http_base,
                  "base URL of a local OpenAI-compatible model server (default: LM Studio's)");
  cmd->add_flag("--json", args->json, "print the answer record as one JSON value");
  cmd->callback([args] {
    OpenedPack opened(args->pack);
    std::optional<std::filesystem::path> gguf;
    if (!args->gguf.empty()) gguf = args->gguf;
    std::optional<std::string> http_base;
    if (!args->http_base.empty()) http_base = args->http_base;
    std::unique_ptr<vk::llm::Reader> reader = vk::llm::load_reader(gguf, http_base);
    vk::llm::AnswerRecord record = reader->answer(args->question, opened.realm());
    if (args->json) {
      print_json(record.to_json());
    } else {
      print_record(record);
    }
  });
}

}  // namespace vk::cli
