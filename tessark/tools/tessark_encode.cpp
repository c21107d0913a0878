// tessark-encode SRC -o OUT.tsk [--lang 1|2] [--key PASSPHRASE] [--grid-cols N]
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "vk/command_line.h"
#include "vk/fs.h"
#include "vk/tsk/encoder.h"
#include "vk/version.h"

// Reads the whole source into memory and has the encoder build the complete .tsk bytes before the
// output path is written, so a failed read or encoding leaves an existing output as it was.
// Exceptions become a message on standard error and status 1, while a status from the command-line
// parser is returned before the source is opened.
int main(int argc, char** argv) {
  CLI::App app{"Encode a file as a tile-symbol (.tsk) file.", "tessark-encode"};
  app.set_version_flag("--version", vk::version_line("tessark-encode"));
  std::string src;
  std::string out;
  vk::tsk::EncodeOptions options;
  app.add_option("src", src, "The file to encode")->required();
  app.add_option("-o,--out", out, "The .tsk file to write")->required();
  app.add_option("--lang", options.language,
                 "1: byte-pair tiles (text, uncompressed media); 2: byte map (compressed data)")
      ->check(CLI::IsMember({1, 2}));
  app.add_option("--key", options.passphrase, "Passphrase: writes the encrypted variant (Tessark-1E/2E)");
  app.add_option("--grid-cols", options.grid_cols, "Width of the tile grid")->check(CLI::Range(0, 65535));
  if (const std::optional<int> status = vk::parse_command_line(app, argc, argv)) return *status;

  try {
    const std::string source = vk::fs::read_file(src);
    // Only the last path component goes to the encoder: figs/plot.png is passed on as plot.png.
    const std::string name = std::filesystem::path(src).filename().string();
    vk::fs::write_file(out, vk::tsk::encode_tsk_bytes(source, name, options));
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
