// The subcommands of the vossikin tool; each file cmd_<name>.cpp registers one.
#pragma once

#include <CLI/CLI.hpp>

namespace vk::cli {

void add_info_command(CLI::App& app);
void add_stats_command(CLI::App& app);
void add_search_command(CLI::App& app);
void add_recall_command(CLI::App& app);
void add_build_command(CLI::App& app);
void add_figures_command(CLI::App& app);
void add_figure_command(CLI::App& app);
void add_ask_command(CLI::App& app);
void add_serve_command(CLI::App& app);

// The whole tool: every subcommand above, in the order its --help lists them, one of
// them required.
void add_commands(CLI::App& app);

// Parses the command line and runs the chosen subcommand. Exit status 0 on success
// (a search or recall that finds nothing included), 1 for any other failure
// ("vossikin: {message}" on standard error), 2 for usage errors (message and hint on
// standard error; an unknown subcommand names the ones there are), 3 when a search or
// recall given --fail-empty finds nothing.
int run(CLI::App& app, int argc, char** argv);

}  // namespace vk::cli
