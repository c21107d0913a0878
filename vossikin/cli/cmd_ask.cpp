// `vossikin ask PACK QUESTION`: a grounded answer from a pack, through the reader that
// load_reader chooses (the embedded model when it loads, else a local model server, else
// the embedded reader's note with the passages).
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "vk/llm/load_reader.h"

namespace vk::cli {

namespace {

struct AskArgs {
  std::unique_ptr<PackArguments> packs;
  std::string gguf;
  std::string http_base;
  std::string rank = "keyword";
  bool json = false;
};

// The answer and its sources; or the note in brackets and every passage in full, since
// without an answer the passages are what the user reads.
// `packs`, when given, names the pack of each passage (a library's answer).
void print_record(const vk::llm::AnswerRecord& record, const std::vector<std::string>& packs = {}) {
  if (record.shape == vk::llm::AnswerRecord::Shape::Answer) {
    std::cout << record.answer.value_or("") << "\n\n\u2014 sources: ";
    for (size_t i = 0; i < record.sources.size(); ++i) {
      std::cout << (i ? ", " : "") << record.sources[i];
      if (i < packs.size()) std::cout << " (" << packs[i] << ")";
    }
    std::cout << "\n\u2014 reader: " << record.model.value_or("(the server's default model)") << "\n";
    return;
  }
  std::cout << "[" << record.note << "]\n";
  for (size_t i = 0; i < record.passages.size(); ++i) {
    const auto& p = record.passages[i];
    std::cout << "\n[" << (i + 1) << "] " << p.doc << " (score " << p.score;
    if (i < packs.size()) std::cout << ", " << packs[i];
    std::cout << ")\n" << p.snippet << "\n";
  }
}

}  // namespace

void add_ask_command(CLI::App& app) {
  auto args = std::make_shared<AskArgs>();
  CLI::App* cmd = app.add_subcommand("ask", "answer a question from the pack's passages with the reader model");
  args->packs = std::make_unique<PackArguments>(*cmd, "QUESTION", "the question");
  cmd->add_option("--gguf", args->gguf, "the reader model file (default: found in the usual places)");
  cmd->add_option("--http-base", args->http_base,
                  "base URL of a local OpenAI-compatible model server (default: LM Studio's)");
  add_rank_option(*cmd, args->rank);
  cmd->add_flag("--json", args->json, "print the answer record as one JSON value");
  cmd->callback([args] {
    PackArguments& packs = *args->packs;
    packs.resolve();
    const vk::realm::Ranking ranking = vk::realm::parse_ranking(args->rank);
    std::optional<std::filesystem::path> gguf;
    if (!args->gguf.empty()) gguf = args->gguf;
    std::optional<std::string> http_base;
    if (!args->http_base.empty()) http_base = args->http_base;
    if (packs.library()) {
      OpenedLibrary opened(packs.library_packs());
      const vk::realm::LocalLibrary& library = opened.library();
      std::unique_ptr<vk::llm::Reader> reader = vk::llm::load_reader(gguf, http_base);
      // The reader answers from plain passages; the pack of each is kept beside them.
      std::vector<std::string> pack_names;
      const vk::llm::SearchFn search = [&](const std::string& q, int n) {
        std::vector<vk::realm::Passage> passages;
        pack_names.clear();
        for (auto& p : library.search(q, n, ranking)) {
          pack_names.push_back(library.pack_name(p.pack));
          passages.push_back(std::move(p.passage));
        }
        return passages;
      };
      vk::llm::AnswerRecord record = reader->answer(packs.text(), search, 5);
      if (record.shape == vk::llm::AnswerRecord::Shape::NoMatch) pack_names.clear();
      if (args->json) {
        vk::json::Json out = vk::json::Json::object();
        out["packs"] = pack_names;
        out["answer"] = record.to_json();
        print_json(out);
      } else {
        print_record(record, pack_names);
      }
      return;
    }
    OpenedPack opened(packs.pack());
    std::unique_ptr<vk::llm::Reader> reader = vk::llm::load_reader(gguf, http_base);
    vk::llm::AnswerRecord record = reader->answer(packs.text(), opened.realm(), 5, ranking);
    if (args->json) {
      print_json(record.to_json());
    } else {
      print_record(record);
    }
  });
}

}  // namespace vk::cli
