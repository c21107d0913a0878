/*
 * Finds the GGUF file for the embedded reader. _resolve_gguf tries the explicit path, then the
 * environment variable, then the search directories in order, and returns the first regular file
 * as an absolute path, or nothing.
 */
#include <fnmatch.h>

#include <algorithm>
#include <cstdlib>

#include "vk/environment.h"
#include "vk/fs.h"
#include "vk/llm/embedded_llm.h"

namespace vk::llm {

namespace stdfs = std::filesystem;

namespace {

// Within one directory, the patterns rank names; "*" never matches a leading dot.
constexpr const char* MODEL_PATTERNS[] = {"*kestrabel*.gguf", "*phi*.gguf", "*.gguf"};

// A directory that cannot be opened gives an empty list, and an error while reading ends the loop
// with the names found so far. Matching is case-sensitive.
std::vector<std::string> matching_names(const stdfs::path& dir, const char* pattern) {
  std::vector<std::string> names;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (fnmatch(pattern, name.c_str(), FNM_PERIOD) == 0) names.push_back(std::move(name));
  }
  // Byte order of UTF-8 names is their code-point order.
  std::sort(names.begin(), names.end());
  return names;
}

bool is_regular_file_followed(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);  // follows symbolic links
}

// Dots are removed from the text of the path without resolving symbolic links. If no absolute form
// can be made, the given path is used.
stdfs::path absolute_normal(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

}  // namespace

stdfs::path reader_component_dir() { return vk::fs::private_dir(); }

std::vector<stdfs::path> reader_model_search_dirs() {
  std::error_code ec;
  stdfs::path cwd = stdfs::current_path(ec);
  stdfs::path component = reader_component_dir();
  return {cwd / "models", component / "models", vk::fs::home_dir() / ".veldmoran" / "models", cwd, component};
}

std::optional<stdfs::path> _resolve_gguf(const std::optional<stdfs::path>& explicit_path) {
  // A path that is not a regular file is no error here: the search simply moves on to the next
  // source.
  if (explicit_path && !explicit_path->empty() && is_regular_file_followed(*explicit_path)) {
    return absolute_normal(*explicit_path);
  }
  if (const auto env = vk::env::non_empty(vk::env::READER_GGUF); env && is_regular_file_followed(*env)) {
    return absolute_normal(*env);
  }
  for (const stdfs::path& dir : reader_model_search_dirs()) {
    // Patterns rank names only within one directory. A plain zeta.gguf in the first directory
    // therefore beats a kestrabel file in the second, while b-phi.gguf beats a.gguf beside it.
    for (const char* pattern : MODEL_PATTERNS) {
      for (const std::string& name : matching_names(dir, pattern)) {
        stdfs::path candidate = dir / name;
        // A directory or a broken link can also match by name, so each candidate is checked before
        // it is chosen.
        if (is_regular_file_followed(candidate)) return absolute_normal(candidate);
      }
    }
  }
  return std::nullopt;
}

}  // namespace vk::llm
