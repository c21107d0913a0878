// Model output is a run of token bytes; a byte-level vocabulary can end a reply inside a
// character or produce stray bytes. This turns such bytes into valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace vk::llm {

// Each maximal ill-formed subsequence becomes one U+FFFD; valid text is returned as is.
std::string repair_utf8(std::string_view bytes);

}  // namespace vk::llm
