/*
 * Registers the subcommand that opens a pack in full, asks its realm for statistics once, and
 * prints that one value as a JSON object or as a line. The shared argument record is captured by
 * the callback, which runs after registration has returned.
 */
#include <iostream>
#include <memory>

#include "cli_support.h"
#include "vk/cli/commands.h"
#include "vk/realm/lines.h"

namespace vk::cli {

namespace {
struct StatsArgs {
  std::string pack;
  bool json = false;
};
}  // namespace

void add_stats_command(CLI::App& app) {
  auto args = std::make_shared<StatsArgs>();
  CLI::App* cmd = app.add_subcommand("stats", "open the pack and print the realm's statistics");
  cmd->add_option("PACK", args->pack, "pack file (.vkn)")->required();
  cmd->add_flag("--json", args->json, "print the statistics as one JSON object");
  cmd->callback([args] {
    OpenedPack opened(args->pack);
    const vk::realm::RealmStats stats = opened.realm().stats();
    if (args->json) {
      print_json(vk::realm::to_json(stats));
    } else {
      print_line(vk::realm::stats_line(stats));
    }
  });
}

}  // namespace vk::cli
