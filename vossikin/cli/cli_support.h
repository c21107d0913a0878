// What the vossikin subcommands share: opening a pack for one command, printing JSON,
// and running the parser with the tool's exit statuses.
#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "vk/json.h"
#include "vk/realm/lines.h"
#include "vk/realm/local_library.h"
#include "vk/realm/local_realm.h"

namespace vk::cli {

// A pack opened for the length of one command: its realm is closed (the work
// directory removed) when this goes out of scope, also after an error.
class OpenedPack {
 public:
  explicit OpenedPack(const std::filesystem::path& pack);
  ~OpenedPack();
  OpenedPack(const OpenedPack&) = delete;
  OpenedPack& operator=(const OpenedPack&) = delete;
  const vk::realm::LocalRealm& realm() const { return realm_; }

 private:
  vk::realm::LocalRealm realm_;
};

// Several packs opened for the length of one command, closed like OpenedPack when it goes.
class OpenedLibrary {
 public:
  explicit OpenedLibrary(const std::vector<std::filesystem::path>& packs);
  ~OpenedLibrary();
  OpenedLibrary(const OpenedLibrary&) = delete;
  OpenedLibrary& operator=(const OpenedLibrary&) = delete;
  const vk::realm::LocalLibrary& library() const { return library_; }

 private:
  vk::realm::LocalLibrary library_;
};

// The packs a command reads and the text it reads them for: "PACK TEXT", where PACK is a
// pack file or a folder (every .vkn in it, a library), or "--pack A --pack B … TEXT".
class PackArguments {
 public:
  PackArguments(CLI::App& cmd, const std::string& text_name, const std::string& text_help);
  // Called first in the command's callback: sorts the positionals into pack and text.
  // Throws CLI's usage errors for a missing text or for PACK and --pack together.
  void resolve();
  const std::string& text() const { return text_; }
  // Whether the command reads a library (--pack given, or PACK a folder) rather than one pack.
  bool library() const;
  const std::string& pack() const { return pack_; }
  // The packs of the library form, in the order given (a folder's by name).
  std::vector<std::filesystem::path> library_packs() const;

 private:
  std::string pack_, text_, text_name_;
  std::vector<std::string> packs_;
  CLI::Option* pack_option_ = nullptr;
  CLI::Option* text_option_ = nullptr;
};

// "  · {pack} · " in place of a readable line's leading "  · " (shared with the window).
using vk::realm::with_pack_name;

// --rank keyword|best: how search ranks the passages (the keyword count by default).
void add_rank_option(CLI::App& cmd, std::string& rank);

// One JSON value in the compact form, then a line break, on standard output.
void print_json(const vk::json::Json& value);

// One line of readable output. Its text comes from the pack (names, titles, vocabulary):
// control characters are shown escaped, so a pack cannot drive the terminal.
void print_line(std::string_view line);

// A list of records: one JSON list with --json, else one readable line per record, or
// `none` when there is none. Returns how many there were.
template <class Record, class ToJson, class Line>
size_t print_records(const std::vector<Record>& records, bool json, ToJson&& to_json, Line&& line, const char* none) {
  if (json) {
    vk::json::Json list = vk::json::Json::array();
    for (const Record& r : records) list.push_back(to_json(r));
    print_json(list);
    return records.size();
  }
  if (records.empty()) print_line(none);
  for (const Record& r : records) print_line(line(r));
  return records.size();
}

// The exit status of a search or recall given --fail-empty that found nothing.
inline constexpr int NOTHING_FOUND_STATUS = 3;

// Thrown by a command that found nothing when --fail-empty asked for a failing status;
// run() ends the tool with NOTHING_FOUND_STATUS, its output already written.
struct NothingFound {};

// --fail-empty: `what` completes "exit with status 3 when there ...".
void add_fail_empty_flag(CLI::App& cmd, bool& fail_empty, const std::string& what);

// Throws NothingFound when `fail_empty` is set and nothing was found.
void fail_if_empty(bool fail_empty, size_t found);

}  // namespace vk::cli
