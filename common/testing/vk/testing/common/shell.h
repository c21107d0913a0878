// Test-only: a word for a /bin/sh command line, for tests that run the programs through
// std::system with redirections.
#pragma once

#include <string>

namespace vk::test_support {

// `s` in single quotes, each ' in it written '\''; the shell reads it back as it is.
inline std::string shell_quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace vk::test_support
