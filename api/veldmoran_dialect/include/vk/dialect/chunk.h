// Cutting large texts into overlapping chunks before they are stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vk::dialect {

inline constexpr int64_t CHUNK_CHARS = 20000;  // most new characters per chunk
inline constexpr int64_t CHUNK_OVERLAP = 500;  // characters repeated from before a later chunk

// Lengths and positions count code points. A text of at most `max_chars` is one chunk.
// Longer texts are cut every `max_chars` characters, or just after the last line feed of
// the stretch when it lies past the stretch's middle; every later chunk starts `overlap`
// characters before its own new part. Throws vk::InvalidArgument for `max_chars` < 1, an
// `overlap` outside 0..max_chars/2, or text that is not UTF-8.
std::vector<std::string> chunk_text(std::string_view text, int64_t max_chars = CHUNK_CHARS,
                                    int64_t overlap = CHUNK_OVERLAP);

}  // namespace vk::dialect
