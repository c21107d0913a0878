/*
 * Adds the build subcommand, which turns a folder of documents into one pack file. Parsing fills a
 * shared BuildArgs; the callback holds a share of it, so the values outlive add_build_command,
 * then copies them into BuildOptions and runs build_pack. Progress goes to stderr and the summary
 * to stdout, so a redirected stdout holds the result alone.
 */
#include <unistd.h>

#include <iostream>
#include <memory>

#include "vk/builder/pack_builder.h"
#include "vk/cli/commands.h"

namespace vk::cli {

namespace {
struct BuildArgs {
  std::string source_dir;
  std::string output;
  std::string name;
  std::string realm;
  int64_t shard_tokens = vk::builder::DEFAULT_SHARD_TOKENS;
  // 0 stands for «not given»: the range check sees only a value the user typed, so the default
  // passes although 1 is the least allowed.
  unsigned threads = 0;
  bool mapped = false;
};
}  // namespace

void add_build_command(CLI::App& app) {
  auto args = std::make_shared<BuildArgs>();
  CLI::App* cmd = app.add_subcommand("build", "build a pack from the documents of a folder");
  cmd->add_option("SRC_DIR", args->source_dir, "folder of .txt, .md, .rst, .html, .htm, .pdf and .epub files")
      ->required();
  CLI::Option* name = cmd->add_option("--name", args->name, "display name (default: the folder's name)");
  CLI::Option* realm = cmd->add_option("--realm", args->realm, "realm identifier (default: from the name)");
  cmd->add_option("-o,--output", args->output, "pack file to write (.vkn)")->required();
  cmd->add_option("--shard-tokens", args->shard_tokens, "most tokens per shard")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  cmd->add_option("-j,--threads", args->threads, "worker threads (default: one per available core)")
      ->check(CLI::Range(1u, 1024u));
  cmd->add_flag("--mapped", args->mapped,
                "write the layout that opens in place: shard arrays stored uncompressed and page-aligned "
                "(about 2.9 times the size; opening reads nothing ahead)");
  cmd->callback([args, name, realm] {
    vk::builder::BuildOptions options;
    options.source_dir = args->source_dir;
    options.output = args->output;
    // count() tells an option that was given from one left out, so BuildOptions keeps its own
    // defaults for the latter.
    if (name->count() > 0) options.name = args->name;
    if (realm->count() > 0) options.realm = args->realm;
    options.shard_tokens = args->shard_tokens;
    options.threads = args->threads;
    options.mapped = args->mapped;
    // On a terminal a status line is rewritten in place; elsewhere each stage gets a line.
    const bool terminal = isatty(STDERR_FILENO) != 0;
    bool status_shown = false;
    if (terminal) {
      options.status = [&status_shown](const std::string& line) {
        std::cerr << "\r\033[K" << line << std::flush;
        status_shown = true;
      };
    }
    auto progress = [&status_shown](const std::string& line) {
      // Clears the status line, so that the stage's line does not land on top of it. Both lambdas
      // hold status_shown by reference, which works because build_pack is called while it is in
      // scope.
      if (status_shown) std::cerr << "\r\033[K";
      std::cerr << line << std::endl;
    };
    const auto summary = vk::builder::build_pack(options, progress);
    if (status_shown) std::cerr << "\r\033[K" << std::flush;
    std::cout << vk::builder::summary_line(options.output, summary) << '\n';
    if (const std::string skipped = vk::builder::skipped_line(summary); !skipped.empty()) std::cout << skipped << '\n';
  });
}

}  // namespace vk::cli
