/*
 * Registers the subcommand that ranks passages for a question. The callback resolves the
 * positional arguments first, turns the rank name into a ranking, then searches either a library
 * of several packs or one opened pack. Both paths print through print_records, as JSON or as
 * lines, and pass its result to fail_if_empty.
 */
#include <iostream>
#include <memory>

#include "cli_support.h"
#include "vk/cli/commands.h"
#include "vk/realm/lines.h"

namespace vk::cli {

namespace {
struct SearchArgs {
  // A pointer because PackArguments needs the subcommand, which exists only after this record has
  // been made.
  std::unique_ptr<PackArguments> packs;
  int k = 5;
  std::string rank = "keyword";
  bool json = false;
  bool fail_empty = false;
};
}  // namespace

void add_search_command(CLI::App& app) {
  auto args = std::make_shared<SearchArgs>();
  CLI::App* cmd = app.add_subcommand("search", "rank the pack's documents for a question");
  args->packs = std::make_unique<PackArguments>(*cmd, "QUESTION", "the question");
  // Zero passes this check, unlike a negative number; --k 0 goes to the search as it is.
  cmd->add_option("--k", args->k, "how many passages at most")->check(CLI::NonNegativeNumber)->capture_default_str();
  add_rank_option(*cmd, args->rank);
  cmd->add_flag("--json", args->json, "print the passages as one JSON list");
  add_fail_empty_flag(*cmd, args->fail_empty, "are no matching passages");
  cmd->callback([args] {
    PackArguments& packs = *args->packs;
    packs.resolve();
    // Parsed once before any pack is opened, so both branches rank the same way and a name that
    // does not parse costs no opening.
    const vk::realm::Ranking ranking = vk::realm::parse_ranking(args->rank);
    if (packs.library()) {
      OpenedLibrary opened(packs.library_packs());
      const vk::realm::LocalLibrary& library = opened.library();
      fail_if_empty(args->fail_empty,
                    print_records(
                        library.search(packs.text(), args->k, ranking), args->json,
                        [&](const vk::realm::LibraryPassage& p) { return vk::realm::to_json(p, library); },
                        [&](const vk::realm::LibraryPassage& p) {
                          return with_pack_name(vk::realm::passage_line(p.passage), library.pack_name(p.pack));
                        },
                        "  no matching passages."));
      return;
    }
    OpenedPack opened(packs.pack());
    fail_if_empty(args->fail_empty, print_records(
                                        opened.realm().search(packs.text(), args->k, ranking), args->json,
                                        [](const vk::realm::Passage& p) { return vk::realm::to_json(p); },
                                        vk::realm::passage_line, "  no matching passages."));
  });
}

}  // namespace vk::cli
