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
  bool json = false;
};
}  // namespace

void add_search_command(CLI::App& app) {
  auto args = std::make_shared<SearchArgs>();
  CLI::App* cmd = app.add_subcommand("search", "rank the pack's documents for a question");
  cmd->add_option("PACK", args->pack, "pack file (.vkn)")->required();
  cmd->add_option("QUESTION", args->question, "the question")->required();
  cmd->add_option("--k", args->k, "how many passages at most")->check(CLI::NonNegativeNumber)->capture_default_str();
  cmd->add_flag("--json", args->json, "print the passages as one JSON list");
  cmd->callback([args] {
    OpenedPack opened(args->pack);
    const auto passages = opened.realm().search(args->question, args->k);
    if (args->json) {
      vk::json::Json list = vk::json::Json::array();
      for (const auto& p : passages) list.push_back(vk::realm::to_json(p));
      print_json(list);
      return;
    }
    if (passages.empty()) std::cout << "  no matching passages.\n";
    for (const auto& p : passages) std::cout << vk::realm::passage_line(p) << '\n';
  });
}

}  // namespace vk::cli
