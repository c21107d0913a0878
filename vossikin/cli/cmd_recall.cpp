#include <iostream>
#include <memory>

#include "cli_support.h"
#include "commands.h"
#include "vk/realm/lines.h"

namespace vk::cli {

namespace {
struct RecallArgs {
  std::string pack;
  std::string phrase;
  int max_hits = 5;
  bool json = false;
};
}  // namespace

void add_recall_command(CLI::App& app) {
  auto args = std::make_shared<RecallArgs>();
  CLI::App* cmd = app.add_subcommand("recall", "find the verbatim occurrences of a phrase");
  cmd->add_option("PACK", args->pack, "pack file (.vkn)")->required();
  cmd->add_option("PHRASE", args->phrase, "the phrase")->required();
  cmd->add_option("--max-hits", args->max_hits, "how many hits at most")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  cmd->add_flag("--json", args->json, "print the hits as one JSON list");
  cmd->callback([args] {
    OpenedPack opened(args->pack);
    print_records(
        opened.realm().recall(args->phrase, args->max_hits), args->json,
        [](const vk::shard::RecallHit& hit) { return vk::shard::to_json(hit); }, vk::realm::recall_hit_line,
        "  no verbatim match.");
  });
}

}  // namespace vk::cli
