/*
 * Holds what the subcommands share: opening packs, sorting out the pack and text arguments,
 * printing, and running the parser. A command registers its options through PackArguments and the
 * add_ functions, and calls resolve() in its callback before it reads the pack or text. run()
 * parses the command line, which also runs the callback, and turns whatever is thrown into an exit
 * status: 0 for success or help, 1 for a failure, 2 for wrong usage and 3 for nothing found under
 * --fail-empty.
 */
#include "cli_support.h"

#include <iostream>
#include <optional>
#include <utility>

#include "vk/cli/commands.h"
#include "vk/realm/pack.h"
#include "vk/text.h"

namespace vk::cli {

OpenedPack::OpenedPack(const std::filesystem::path& pack) : realm_(vk::realm::open_pack(pack)) {}

OpenedPack::~OpenedPack() { realm_.close(); }

namespace {

// Each pack as open_pack opens it; realms close when the library goes, or at once
// when a later pack fails to open.
vk::realm::LocalLibrary open_library(const std::vector<std::filesystem::path>& paths) {
  std::vector<vk::realm::LocalLibrary::Pack> packs;
  for (const auto& path : paths) {
    packs.push_back({vk::realm::pack_display_name(path), vk::realm::shared_realm(vk::realm::open_pack(path))});
  }
  return vk::realm::LocalLibrary(std::move(packs));
}

}  // namespace

OpenedLibrary::OpenedLibrary(const std::vector<std::filesystem::path>& packs) : library_(open_library(packs)) {}

OpenedLibrary::~OpenedLibrary() = default;  // the last holder of each realm closes it

PackArguments::PackArguments(CLI::App& cmd, const std::string& text_name, const std::string& text_help)
    : text_name_(text_name) {
  // Neither positional is marked as required, because --pack changes which ones are needed;
  // resolve() checks them after parsing.
  pack_option_ = cmd.add_option("PACK", pack_, "pack file (.vkn), or a folder: every .vkn in it, searched together");
  text_option_ = cmd.add_option(text_name, text_, text_help);
  cmd.add_option("--pack", packs_, "a pack of the library searched together (repeat it; in place of PACK)")
      ->type_name("PACK")
      ->allow_extra_args(false);  // one pack per --pack: the text after it stays positional
}

void PackArguments::resolve() {
  if (!packs_.empty()) {
    // With --pack, the one positional given is the text.
    if (text_option_->count() > 0) throw CLI::ValidationError("PACK", "give either PACK or --pack, not both");
    if (pack_option_->count() == 0) throw CLI::RequiredError(text_name_);
    // The parser fills PACK first, so `--pack a.vkn --pack b.vkn whales` leaves "whales" in pack_.
    // It moves to text_, and pack_ ends up empty.
    text_ = std::exchange(pack_, std::string());
    return;
  }
  if (pack_option_->count() == 0) throw CLI::RequiredError("PACK");
  if (text_option_->count() == 0) throw CLI::RequiredError(text_name_);
}

bool PackArguments::library() const { return !packs_.empty() || std::filesystem::is_directory(pack_); }

std::vector<std::filesystem::path> PackArguments::library_packs() const {
  // Meant for when library() is true: without --pack, pack_ is then a folder.
  if (packs_.empty()) return vk::realm::packs_in_folder(pack_);
  return {packs_.begin(), packs_.end()};
}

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

void add_fail_empty_flag(CLI::App& cmd, bool& fail_empty, const std::string& what) {
  cmd.add_flag("--fail-empty", fail_empty,
               "exit with status " + std::to_string(NOTHING_FOUND_STATUS) + " when there " + what +
                   " (the output is the same; without it, finding nothing is a success)");
}

void fail_if_empty(bool fail_empty, size_t found) {
  // Called after the output is printed, since the exception ends the command.
  if (fail_empty && found == 0) throw NothingFound();
}

void add_commands(CLI::App& app) {
  // Exactly one subcommand; without one the parser throws a RequiredError, which run() answers
  // with the list of names.
  app.require_subcommand(1);
  add_info_command(app);
  add_stats_command(app);
  add_search_command(app);
  add_recall_command(app);
  add_build_command(app);
  add_figures_command(app);
  add_figure_command(app);
  add_ask_command(app);
  add_serve_command(app);
}

namespace {

// The first word of the command line when it names no subcommand: what the user took
// for one. Nothing when it does, or is an option (CLI's own message then says what is
// wrong with it).
std::optional<std::string> unknown_subcommand(CLI::App& app, int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]).starts_with("-")) return std::nullopt;
  // With a filter, get_subcommands() goes through all registered subcommands; without one it
  // returns only those found on the command line, as run() uses it.
  for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    if (sub->check_name(argv[1])) return std::nullopt;
  }
  return argv[1];
}

std::string subcommand_names(CLI::App& app) {
  std::string names;
  for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    names += (names.empty() ? "" : ", ") + sub->get_name();
  }
  return names;
}

}  // namespace

int run(CLI::App& app, int argc, char** argv) {
  // The help and version requests derive from ParseError, so their handlers must come first;
  // otherwise asking for help would end with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (const std::optional<std::string> word = unknown_subcommand(app, argc, argv)) {
      std::cerr << app.get_name() << ": " << vk::text::escape_controls(vk::text::quoted(*word))
                << " is not a subcommand; the subcommands are " << subcommand_names(app) << ".\n"
                << "Run with --help for more information.\n";
      return 2;
    }
    // Nothing at all, or only options that come before a subcommand (`vossikin --json`).
    const bool no_subcommand = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && app.get_subcommands().empty();
    // A missing pack or text also raises RequiredError, but by then a subcommand has been parsed,
    // so get_subcommands() is not empty and CLI's own message is shown instead.
    if (argc < 2 || no_subcommand) {
      std::cerr << app.get_name() << ": name a subcommand: " << subcommand_names(app) << ".\n"
                << "Run with --help for more information.\n";
      return 2;
    }
    // Used for its message only: the parser's own code is dropped, so that every usage error ends
    // with 2.
    app.exit(e);
    return 2;
  } catch (const NothingFound&) {
    std::cout.flush();
    // If the output could not be written, that failure outranks "nothing found", and the status is
    // 1.
    return std::cout ? NOTHING_FOUND_STATUS : 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "vossikin: " << e.what() << '\n';
    return 1;
  }
  // Flushed before the check, so that a write error still waiting in the buffer, such as a full
  // disk, turns success into status 1.
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace vk::cli
