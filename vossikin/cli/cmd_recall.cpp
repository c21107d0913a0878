/*
 * Registers the subcommand that looks a phrase up word for word. Parsing fills one shared argument
 * record, then the callback takes one of two paths: several packs opened as a library, where a hit
 * is printed with its pack's name, or a single pack without names. On both paths print_records
 * writes the hits and its result goes to fail_if_empty, which applies --fail-empty.
 */
#include <iostream>
#include <memory>

#include "cli_support.h"
#include "vk/cli/commands.h"
#include "vk/realm/lines.h"

namespace vk::cli {

namespace {
struct RecallArgs {
  std::unique_ptr<PackArguments> packs;
  int max_hits = 5;
  bool json = false;
  bool fail_empty = false;
};
}  // namespace

void add_recall_command(CLI::App& app) {
  auto args = std::make_shared<RecallArgs>();
  CLI::App* cmd = app.add_subcommand("recall", "find the verbatim occurrences of a phrase");
  args->packs = std::make_unique<PackArguments>(*cmd, "PHRASE", "the phrase");
  cmd->add_option("--max-hits", args->max_hits, "how many hits at most")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  cmd->add_flag("--json", args->json, "print the hits as one JSON list");
  add_fail_empty_flag(*cmd, args->fail_empty, "is no verbatim match");
  // The lambda holds its own share of args, so the variables the options write to outlive this
  // function and are still there when the command line is parsed.
  cmd->callback([args] {
    PackArguments& packs = *args->packs;
    packs.resolve();
    if (packs.library()) {
      OpenedLibrary opened(packs.library_packs());
      const vk::realm::LocalLibrary& library = opened.library();
      // A hit carries only its pack's index, so both formatters ask the library for the rest;
      // `opened` must live until printing is done.
      fail_if_empty(args->fail_empty,
                    print_records(
                        library.recall(packs.text(), args->max_hits), args->json,
                        [&](const vk::realm::LibraryHit& h) { return vk::realm::to_json(h, library); },
                        [&](const vk::realm::LibraryHit& h) {
                          return with_pack_name(vk::realm::recall_hit_line(h.hit), library.pack_name(h.pack));
                        },
                        "  no verbatim match."));
      return;
    }
    OpenedPack opened(packs.pack());
    fail_if_empty(args->fail_empty, print_records(
                                        opened.realm().recall(packs.text(), args->max_hits), args->json,
                                        [](const vk::shard::RecallHit& hit) { return vk::shard::to_json(hit); },
                                        vk::realm::recall_hit_line, "  no verbatim match."));
  });
}

}  // namespace vk::cli
