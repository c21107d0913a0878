#include <iostream>
#include <memory>

#include "cli_support.h"
#include "commands.h"
#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/text.h"

namespace vk::cli {

void add_figure_command(CLI::App& app) {
  struct Args {
    std::string pack, figure_id, out;
  };
  auto args = std::make_shared<Args>();
  CLI::App* cmd = app.add_subcommand("figure", "decode one figure of the pack into a file");
  cmd->add_option("PACK", args->pack, "pack file (.vkn)")->required();
  cmd->add_option("FIGURE_ID", args->figure_id, "figure id from the pack's figures manifest")->required();
  cmd->add_option("-o,--out", args->out, "file to write the image to")->required();
  cmd->callback([args] {
    OpenedPack opened(args->pack);
    auto figure = opened.realm().get_figure(args->figure_id);
    if (!figure)
      throw vk::Error("no figure " + vk::text::quoted(args->figure_id) + " in " + args->pack +
                      " (absent, encrypted or not decodable)");
    vk::fs::write_file(args->out, figure->first);
    std::cout << "Figure   : " << vk::text::with_commas(static_cast<long long>(figure->first.size())) << " bytes ("
              << figure->second << ") -> " << args->out << '\n';
  });
}

}  // namespace vk::cli
