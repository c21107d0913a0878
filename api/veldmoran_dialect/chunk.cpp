/*
 * Cuts a text into chunks by walking it in stretches of new characters, each cut moved back to a
 * late line feed where there is one. The walk runs over UTF-32, so no cut splits a code point, and
 * each chunk is turned back into UTF-8.
 */
#include "vk/dialect/chunk.h"

#include <algorithm>

#include "vk/errors.h"
#include "vk/text.h"

namespace vk::dialect {

std::vector<std::string> chunk_text(std::string_view text, int64_t max_chars, int64_t overlap) {
  if (max_chars < 1) {
    throw vk::InvalidArgument("chunk size must be at least 1 character, got " + std::to_string(max_chars));
  }
  // Every cut but the last lies at least max_chars / 2 past its stretch's start, so this limit
  // keeps `i - overlap` from going negative.
  if (overlap < 0 || overlap > max_chars / 2) {
    throw vk::InvalidArgument("chunk overlap must lie between 0 and " + std::to_string(max_chars / 2) +
                              " characters, got " + std::to_string(overlap));
  }
  std::u32string cps = text::to_utf32(text);
  const auto length = static_cast<int64_t>(cps.size());
  // An empty text also leaves here, as one empty chunk.
  if (length <= max_chars) return {std::string(text)};

  std::vector<std::string> chunks;
  for (int64_t i = 0; i < length;) {
    int64_t end = std::min(i + max_chars, length);
    if (end < length) {
      // With max_chars 10 and i = 0, p runs from 9 down to 6, so a line feed at 6 gives end = 7.
      for (int64_t p = end - 1; p > i + max_chars / 2; --p) {
        if (cps[p] == U'\n') {
          end = p + 1;
          break;
        }
      }
    }
    int64_t start = chunks.empty() ? 0 : i - overlap;
    chunks.push_back(text::to_utf8(std::u32string_view(cps).substr(start, end - start)));
    i = end;
  }
  return chunks;
}

}  // namespace vk::dialect
