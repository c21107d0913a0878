// tessark-inspect FILE: the six-line header summary of a tile-symbol file.
#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <string>

#include "vk/command_line.h"
#include "vk/tsk/tskformat.h"
#include "vk/version.h"

// Prints the header summary on standard output through inspect_tsk. Exceptions become a message on
// standard error and status 1; a status from the command-line parser ends the program before the
// file is opened.
int main(int argc, char** argv) {
  CLI::App app{"Summarise the header of a tile-symbol (.tsk) file.", "tessark-inspect"};
  app.set_version_flag("--version", vk::version_line("tessark-inspect"));
  std::string file;
  app.add_option("file", file, "The tile-symbol file to summarise")->required();
  if (const std::optional<int> status = vk::parse_command_line(app, argc, argv)) return *status;
  try {
    vk::tsk::inspect_tsk(file);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
