// `vossikin ask PACK QUESTION`: a grounded answer from a pack, through the reader that
// load_reader chooses (the embedded model when it loads, else a local model server, else
// the embedded reader's note with the passages). An explicit --http-base wins over a
// model file that would be found; --stream prints the answer as it is written.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "cli_support.h"
#include "commands.h"
#include "vk/llm/load_reader.h"
#include "vk/llm/stripped_pieces.h"

namespace vk::cli {

namespace {

struct AskArgs {
  std::string pack;
  std::string question;
  std::string gguf;
  std::string http_base;
  std::string rank = "keyword";
  bool json = false;
  bool stream = false;
};

// The answer and its sources; or the note in brackets and every passage in full, since
// without an answer the passages are what the user reads.
// `streamed`: the answer's text is on the screen already.
void print_record(const vk::llm::AnswerRecord& record, bool streamed) {
  if (record.shape == vk::llm::AnswerRecord::Shape::Answer) {
    if (!streamed) std::cout << record.answer.value_or("");
    if (!record.note.empty()) std::cout << "\n\n[" << record.note << "]";
    std::cout << "\n\n\u2014 sources: ";
    for (size_t i = 0; i < record.sources.size(); ++i) std::cout << (i ? ", " : "") << record.sources[i];
    std::cout << "\n\u2014 reader: " << record.model.value_or("(the server's default model)") << "\n";
    return;
  }
  std::cout << "[" << record.note << "]\n";
  for (size_t i = 0; i < record.passages.size(); ++i) {
    const auto& p = record.passages[i];
    std::cout << "\n[" << (i + 1) << "] " << p.doc << " (score " << p.score << ")\n" << p.snippet << "\n";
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
  add_rank_option(*cmd, args->rank);
  auto* json = cmd->add_flag("--json", args->json, "print the answer record as one JSON value");
  cmd->add_flag("--stream", args->stream, "print the answer as the reader writes it")->excludes(json);
  cmd->callback([args] {
    OpenedPack opened(args->pack);
    std::optional<std::filesystem::path> gguf;
    if (!args->gguf.empty()) gguf = args->gguf;
    vk::llm::ReaderChoice choice;
    choice.gguf = gguf;
    if (!args->http_base.empty()) choice.server = args->http_base;
    choice.server_first = choice.server.has_value();
    std::unique_ptr<vk::llm::Reader> reader = vk::llm::load_chosen_reader(choice);
    vk::llm::AnswerOptions options;
    options.ranking = vk::realm::parse_ranking(args->rank);
    // The record's answer is stripped; the stream shows the same characters.
    vk::llm::StrippedPieces shown([](std::string_view piece) { std::cout << piece << std::flush; });
    if (args->stream) options.on_text = [&shown](std::string_view piece) { shown(piece); };
    vk::llm::AnswerRecord record = reader->answer(args->question, opened.realm(), options);
    if (args->json) {
      print_json(record.to_json());
    } else {
      print_record(record, shown.started());
    }
  });
}

}  // namespace vk::cli
