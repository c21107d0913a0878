// Walking UTF-8 text code point by code point with the tokenizer's classes. Private to
// the text library.
#pragma once

#include <array>
#include <string_view>

#include "unicode_tables.h"
#include "utf8_decode.h"
#include "vk/text.h"

namespace vk::text::detail {

constexpr std::array<CharClass, 128> make_ascii_classes() {
  std::array<CharClass, 128> classes{};
  for (int c = 0; c < 128; ++c) {
    bool space = (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    bool word = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    classes[c] = space ? CharClass::Space : word ? CharClass::Word : CharClass::Punct;
  }
  return classes;
}
inline constexpr std::array<CharClass, 128> kAsciiClass = make_ascii_classes();

// Throws on the first ill-formed sequence it meets.
struct Cursor {
  const unsigned char* begin;
  const unsigned char* p;
  const unsigned char* end;

  explicit Cursor(std::string_view text)
      : begin(reinterpret_cast<const unsigned char*>(text.data())), p(begin), end(begin + text.size()) {}

  // The class of the code point at p; `len` receives its length in bytes.
  [[gnu::always_inline]] CharClass class_here(size_t& len) const {
    if (*p < 0x80) {
      len = 1;
      return kAsciiClass[*p];
    }
    char32_t cp;
    len = decode_utf8(p, end, cp);
    if (len == 0) throw_invalid_utf8(static_cast<size_t>(p - begin));
    return class_of_properties(cp, properties(cp));
  }
};

}  // namespace vk::text::detail
