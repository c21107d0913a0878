// Strict UTF-8 decoding of one code point. Private to the text library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vk::text::detail {

// Decodes the sequence starting at `p` (p < end). Returns its length in bytes (1-4)
// and sets `cp`, or returns 0 when the bytes are not well-formed UTF-8 (overlong forms,
// surrogates, values above U+10FFFF, stray or missing continuation bytes).
[[gnu::always_inline]] inline size_t decode_utf8(const unsigned char* p, const unsigned char* end, char32_t& cp) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t avail = static_cast<size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (avail < 2 || !cont(p[1])) return 0;
    cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3) return 0;
    unsigned char b1 = p[1];
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlongs
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (b1 < lo || b1 > hi || !cont(p[2])) return 0;
    cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (static_cast<char32_t>(b1 & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4) return 0;
    unsigned char b1 = p[1];
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;  // no overlongs
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    if (b1 < lo || b1 > hi || !cont(p[2]) || !cont(p[3])) return 0;
    cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (static_cast<char32_t>(b1 & 0x3F) << 12) |
         (static_cast<char32_t>(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

// Throws vk::InvalidArgument "invalid UTF-8 at byte N" (N counted from 0).
[[noreturn]] void throw_invalid_utf8(size_t offset);

}  // namespace vk::text::detail
