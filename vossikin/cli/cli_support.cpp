#include "cli_support.h"

#include <iostream>

#include "vk/fs.h"
#include "vk/realm/pack.h"
#include "vk/text.h"

namespace vk::cli {

namespace {

// open_pack into a fresh private directory that is removed again when the opening
// fails; the manifest's shard ids are checked before the directory is made.
vk::realm::LocalRealm open_cleanly(const std::filesystem::path& pack) {
  vk::realm::manifest_shard_ids(vk::realm::read_manifest(pack));
  const std::filesystem::path dir = vk::fs::make_private_temp_dir("vkn_");
  try {
    return vk::realm::open_pack(pack, dir);
  } catch (...) {
    vk::fs::remove_tree_quietly(dir);
    throw;
  }
}

}  // namespace

OpenedPack::OpenedPack(const std::filesystem::path& pack) : realm_(open_cleanly(pack)) {}

OpenedPack::~OpenedPack() { realm_.close(); }

void add_rank_option(CLI::App& cmd, std::string& rank) {
  cmd.add_option("--rank", rank,
                 "how passages are ranked: keyword (how many of the question's words a document holds, "
                 "as typed) or best (relevance over stems, titles and word closeness, with the part "
                 "that answers)")
      ->check(CLI::IsMember({"keyword", "best"}))
      ->capture_default_str();
}

void print_json(const vk::json::Json& value) { std::cout << vk::json::dump(value) << '\n'; }

void print_line(std::string_view line) { std::cout << vk::text::escape_controls(line) << '\n'; }

int run(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "vossikin: " << e.what() << '\n';
    return 1;
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace vk::cli
