// A program's command line parsed with CLI11, ending as every tool of the system ends:
// status 0 after --help or --version, 2 for a usage error (CLI11's message and hint on
// standard error).
#pragma once

#include <CLI/CLI.hpp>

#include <optional>

namespace vk {

// Nothing when the program goes on; else the status it ends with.
inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  return std::nullopt;
}

}  // namespace vk
