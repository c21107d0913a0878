// vossikin: a pack file from the command line — summary, statistics, search, recall, build, figures, grounded answers.
#include "cli_support.h"
#include "commands.h"
#include "vk/fs.h"
#include "vk/version.h"

int main(int argc, char** argv) {
  // An interrupted command removes the work directory of the pack it opened.
  vk::fs::remove_temp_dirs_on_interrupt();
  CLI::App app{"vossikin: read, search and build knowledge packs (.vkn)", "vossikin"};
  app.set_version_flag("--version", vk::version_line("vossikin"));
  app.require_subcommand(1);
  vk::cli::add_info_command(app);
  vk::cli::add_stats_command(app);
  vk::cli::add_search_command(app);
  vk::cli::add_recall_command(app);
  vk::cli::add_build_command(app);
  vk::cli::add_figure_command(app);
  vk::cli::add_ask_command(app);
  vk::cli::add_serve_command(app);
  return vk::cli::run(app, argc, argv);
}
