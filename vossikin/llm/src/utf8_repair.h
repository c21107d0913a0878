// Model output is a run of token bytes; a byte-level vocabulary can end a reply inside a
// character or produce stray bytes. This turns such bytes into valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace vk::llm {

// Each maximal ill-formed subsequence becomes one U+FFFD; valid text is returned as is.
std::string repair_utf8(std::string_view bytes);

// repair_utf8 for bytes that arrive in pieces: push() gives the repaired text of what can
// be decided now and keeps a character cut at the end for the next piece. The pieces given
// by push() and finish() laid end to end are repair_utf8 of all the bytes.
class Utf8Stream {
 public:
  std::string push(std::string_view bytes);
  std::string finish();

 private:
  std::string pending_;
};

}  // namespace vk::llm
