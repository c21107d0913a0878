#include <iostream>
#include <memory>

#include "cli_support.h"
#include "commands.h"
#include "vk/realm/lines.h"

namespace vk::cli {

namespace {
struct SearchArgs {
  std::string pack;
  std::string question;
  int k = 5;
  std::string rank = "keyword";
  bool json = false;
};
}  // namespace

void add_search_command(CLI::App& app) {
  auto args = std::make_shared<SearchArgs>();
  CLI::App* cmd = app.add_subcommand("search", "rank the pack's documents for a question");
  cmd->add_option("PACK", args->pack, "pack file (.vkn)")->required();
  cmd->add_option("QUESTION", args->question, "the question")->required();
  cmd->add_option("--k", args->k, "how many passages at most")->check(CLI::NonNegativeNumber)->capture_default_str();
  add_rank_option(*cmd, args->rank);
  cmd->add_flag("--json", args->json, "print the passages as one JSON list");
  cmd->callback([args] {
    OpenedPack opened(args->pack);
    print_records(
        opened.realm().search(args->question, args->k, vk::realm::parse_ranking(args->rank)), args->json,
        [](const vk::realm::Passage& p) { return vk::realm::to_json(p); }, vk::realm::passage_line,
        "  no matching passages.");
  });
}

}  // namespace vk::cli
