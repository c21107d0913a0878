#include <iostream>
#include <memory>

#include "cli_support.h"
#include "commands.h"
#include "vk/realm/lines.h"
#include "vk/realm/pack.h"

namespace vk::cli {

void add_info_command(CLI::App& app) {
  auto pack = std::make_shared<std::string>();
  CLI::App* cmd = app.add_subcommand("info", "print the pack's one-line summary from its manifest");
  cmd->add_option("PACK", *pack, "pack file (.vkn)")->required();
  cmd->callback([pack] {
    print_line(vk::realm::pack_summary_line(vk::realm::read_manifest(*pack)));
  });
}

}  // namespace vk::cli
