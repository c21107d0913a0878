// `vossikin figure PACK ID -o FILE`: one figure decoded into FILE, and a line naming it.
#include <cctype>
#include <iostream>
#include <memory>

#include "cli_support.h"
#include "vk/cli/commands.h"
#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/text.h"

namespace vk::cli {

namespace {

struct FigureArgs {
  std::string pack, figure_id, out;
};

// Whether a file named `out` is taken for an image of this extension (".png" or ".jpg")
// by the viewers that go by the name: the same extension in any case, ".jpeg" for ".jpg".
bool name_fits_image(const std::filesystem::path& out, const std::string& image_extension) {
  std::string given = out.extension().string();
  for (char& c : given) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return given == image_extension || (image_extension == ".jpg" && given == ".jpeg");
}

}  // namespace

void add_figure_command(CLI::App& app) {
  auto args = std::make_shared<FigureArgs>();
  CLI::App* cmd = app.add_subcommand("figure", "decode one figure of the pack into a file");
  cmd->add_option("PACK", args->pack, "pack file (.vkn)")->required();
  cmd->add_option("FIGURE_ID", args->figure_id, "figure id, as `vossikin figures PACK` lists them")->required();
  cmd->add_option("-o,--out", args->out, "file to write the image to (a name ending in .png or .jpg, as the image is)")
      ->required();
  cmd->callback([args] {
    OpenedPack opened(args->pack);
    // Without the decoder's own report, whose lines name a temporary file removed at once.
    auto figure = opened.realm().get_figure_in_memory(args->figure_id);
    if (!figure)
      throw vk::Error("no figure " + vk::text::quoted(args->figure_id) + " in " + args->pack +
                      " (absent, encrypted or not decodable; `vossikin figures " + args->pack + "` lists them)");
    const auto& [image, extension] = *figure;
    vk::fs::write_file(args->out, image);
    std::cout << "Figure   : " << vk::text::with_commas(static_cast<long long>(image.size()))
              << (image.size() == 1 ? " byte (" : " bytes (") << extension << ") -> " << args->out << '\n';
    if (!name_fits_image(args->out, extension)) {
      std::cout.flush();
      std::cerr << "vossikin: warning: " << args->out << " holds a " << (extension == ".png" ? "PNG" : "JPEG")
                << " image but its name does not end in " << extension << "; a viewer may not open it\n";
    }
  });
}

}  // namespace vk::cli
