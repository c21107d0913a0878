// `vossikin ask PACK QUESTION` (or a folder, or several --pack): a grounded answer from a pack or a library, through the reader that
// load_reader chooses (the embedded model when it loads, else a local model server, else
// the embedded reader's note with the passages). An explicit --http-base wins over a
// model file that would be found; --stream prints the answer as it is written.
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "vk/cli/commands.h"
#include "vk/llm/load_reader.h"
#include "vk/llm/stripped_pieces.h"

namespace vk::cli {

namespace {

struct AskArgs {
  std::unique_ptr<PackArguments> packs;
  std::string gguf;
  std::string http_base;
  std::string rank = "keyword";
  bool json = false;
  bool stream = false;
};

// The answer and its sources; or the note in brackets and every passage in full, since
// without an answer the passages are what the user reads.
// `streamed`: the answer's text is on the screen already. `packs`, when given, names the
// pack of each passage (a library's answer).
void print_record(const vk::llm::AnswerRecord& record, bool streamed, const std::vector<std::string>& packs = {}) {
  if (record.shape == vk::llm::AnswerRecord::Shape::Answer) {
    std::string text = streamed ? std::string() : record.answer.value_or("");
    if (!record.note.empty()) text += "\n\n[" + record.note + "]";
    std::string sources;
    for (size_t i = 0; i < record.sources.size(); ++i) {
      sources += (i ? ", " : "") + record.sources[i];
      if (i < packs.size()) sources += " (" + packs[i] + ")";
    }
    print_line(text + "\n\n\u2014 sources: " + sources +
               "\n\u2014 reader: " + record.model.value_or("(the server's default model)"));
    return;
  }
  print_line("[" + record.note + "]");
  for (size_t i = 0; i < record.passages.size(); ++i) {
    const auto& p = record.passages[i];
    std::ostringstream passage;
    passage << "\n[" << (i + 1) << "] " << p.doc << " (score " << p.score;
    if (i < packs.size()) passage << ", " << packs[i];
    passage << ")\n" << p.snippet;
    print_line(passage.str());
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
  auto* json = cmd->add_flag("--json", args->json, "print the answer record as one JSON value");
  cmd->add_flag("--stream", args->stream, "print the answer as the reader writes it")->excludes(json);
  cmd->callback([args] {
    PackArguments& packs = *args->packs;
    packs.resolve();
    // A library's packs open first, as one pack does, before the reader loads.
    std::optional<OpenedLibrary> library;
    std::optional<OpenedPack> opened;
    if (packs.library()) {
      library.emplace(packs.library_packs());
    } else {
      opened.emplace(packs.pack());
    }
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
    bool streamed = false;
    vk::llm::StrippedPieces shown([&streamed](std::string_view piece) {
      std::cout << piece << std::flush;
      streamed = true;
    });
    if (args->stream) options.on_text = [&shown](std::string_view piece) { shown(piece); };
    if (library) {
      // The reader answers from plain passages; the pack of each is kept beside them.
      std::vector<std::string> pack_names;
      const vk::realm::LocalLibrary& lib = library->library();
      const vk::llm::SearchFn search = [&](const std::string& q, int n) {
        std::vector<vk::realm::Passage> passages;
        pack_names.clear();
        for (auto& p : lib.search(q, n, options.ranking)) {
          pack_names.push_back(lib.pack_name(p.pack));
          passages.push_back(std::move(p.passage));
        }
        return passages;
      };
      vk::llm::AnswerRecord record = reader->answer(packs.text(), search, options);
      if (record.shape == vk::llm::AnswerRecord::Shape::NoMatch) pack_names.clear();
      if (args->json) {
        vk::json::Json out = vk::json::Json::object();
        out["packs"] = pack_names;
        out["answer"] = record.to_json();
        print_json(out);
      } else {
        print_record(record, streamed, pack_names);
      }
      return;
    }
    vk::llm::AnswerRecord record = reader->answer(packs.text(), opened->realm(), options);
    if (args->json) {
      print_json(record.to_json());
    } else {
      print_record(record, shown.started());
    }
  });
}

}  // namespace vk::cli
