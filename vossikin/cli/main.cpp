// vossikin: a pack file from the command line — summary, statistics, search, recall, build, figures, grounded answers.
#include "vk/cli/commands.h"
#include "vk/fs.h"
#include "vk/version.h"

int main(int argc, char** argv) {
  // An interrupted command removes the work directory of the pack it opened.
  vk::fs::remove_temp_dirs_on_interrupt();
  CLI::App app{"vossikin: read, search and build knowledge packs (.vkn)", "vossikin"};
  app.set_version_flag("--version", vk::version_line("vossikin"));
  vk::cli::add_commands(app);
  return vk::cli::run(app, argc, argv);
}
