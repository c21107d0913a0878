// The subcommands of the vossikin tool; each file cmd_<name>.cpp registers one.
#pragma once

#include <CLI/CLI.hpp>

namespace vk::cli {

void add_info_command(CLI::App& app);
void add_stats_command(CLI::App& app);
void add_search_command(CLI::App& app);
void add_recall_command(CLI::App& app);
void add_build_command(CLI::App& app);
void add_figure_command(CLI::App& app);
void add_ask_command(CLI::App& app);
void add_serve_command(CLI::App& app);

}  // namespace vk::cli
