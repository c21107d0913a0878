// tessark-decode TSK [--out PATH] [--key PASSPHRASE]: rebuilds the source file of a
// tile-symbol file and checks its SHA-256 digest. Exit status 0 when the digest matches,
// 1 after a mismatch (the output file and the report lines stay) or any error.
#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <string>

#include "vk/command_line.h"
#include "vk/tsk/decoder.h"
#include "vk/tsk/tskformat.h"
#include "vk/version.h"

int main(int argc, char** argv) {
  CLI::App app{"Decode a tile-symbol (.tsk) file back into its source file.", "tessark-decode"};
  app.set_version_flag("--version", vk::version_line("tessark-decode"));
  std::string tsk;
  std::string out;
  std::optional<std::string> key;
  app.add_option("tsk", tsk, "The tile-symbol file to decode")->required();
  app.add_option("--out", out, "The file to write (default: NAME.decoded.EXT in the working directory)");
  app.add_option("--key", key, "Passphrase for encrypted .tsk files (Tessark-1E/2E)");
  if (const std::optional<int> status = vk::parse_command_line(app, argc, argv)) return *status;

  try {
    vk::tsk::TsDocument doc = vk::tsk::read_tsk(tsk);
    const std::string out_path = out.empty() ? vk::tsk::default_output_name(tsk, doc.orig_filename) : out;
    // A wrong passphrase is only found out here: the file is written, the digest differs.
    if (!vk::tsk::decode_document(std::move(doc), out_path, key, std::cout)) return 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
