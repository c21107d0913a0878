#include <iostream>
#include <memory>
#include <optional>

#include "cli_support.h"
#include "commands.h"
#include "vk/errors.h"
#include "vk/realm/lines.h"
#include "vk/realm/pack.h"

namespace vk::cli {

void add_info_command(CLI::App& app) {
  auto pack = std::make_shared<std::string>();
  CLI::App* cmd = app.add_subcommand("info", "print the pack's summary line from its manifest, then its layout");
  cmd->add_option("PACK", *pack, "pack file (.vkn)")->required();
  cmd->callback([pack] {
    print_line(vk::realm::pack_summary_line(vk::realm::read_manifest(*pack)));
    // A manifest whose shard ids cannot open has a summary but no layout.
    std::optional<vk::realm::PackLayout> layout;
    try {
      layout = vk::realm::pack_layout(*pack);
    } catch (const vk::Error&) {
    }
    if (layout) print_line(vk::realm::layout_line(*layout));
  });
}

}  // namespace vk::cli
