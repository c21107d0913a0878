#include "cli_support.h"

#include <iostream>

#include "vk/realm/pack.h"

namespace vk::cli {

OpenedPack::OpenedPack(const std::filesystem::path& pack) : realm_(vk::realm::open_pack_cleanly(pack)) {}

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
