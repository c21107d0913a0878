// The surface tokenizer and the white-space forms built on its classes.
#include <array>

#include "unicode_tables.h"
#include "utf8_decode.h"
#include "vk/text.h"

namespace vk::text {

namespace {

constexpr std::array<CharClass, 128> make_ascii_classes() {
  std::array<CharClass, 128> classes{};
  for (int c = 0; c < 128; ++c) {
    bool space = (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    bool word = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    classes[c] = space ? CharClass::Space : word ? CharClass::Word : CharClass::Punct;
  }
  return classes;
}
constexpr std::array<CharClass, 128> kAsciiClass = make_ascii_classes();

// Walks valid UTF-8 one code point at a time; throws on the first ill-formed sequence.
struct Cursor {
  const unsigned char* begin;
  const unsigned char* p;
  const unsigned char* end;

  explicit Cursor(std::string_view text)
      : begin(reinterpret_cast<const unsigned char*>(text.data())), p(begin), end(begin + text.size()) {}

  // The class of the code point at p; `len` receives its length in bytes.
  CharClass class_here(size_t& len) const {
    if (*p < 0x80) {
      len = 1;
      return kAsciiClass[*p];
    }
    char32_t cp;
    len = detail::decode_utf8(p, end, cp);
    if (len == 0) detail::throw_invalid_utf8(static_cast<size_t>(p - begin));
    return detail::class_of_properties(cp, detail::properties(cp));
  }
};

}  // namespace

std::vector<std::string_view> tok(std::string_view text) {
  std::vector<std::string_view> tokens;
  if (text.empty()) return tokens;
  tokens.reserve(text.size() / 4 + 4);
  Cursor c(text);
  size_t len;
  CharClass run_class = c.class_here(len);
  for (;;) {
    const unsigned char* start = c.p;
    c.p += len;
    CharClass next_class;
    for (;;) {
      if (c.p == c.end) {
        tokens.emplace_back(reinterpret_cast<const char*>(start), static_cast<size_t>(c.p - start));
        return tokens;
      }
      if (*c.p < 0x80) {
        next_class = kAsciiClass[*c.p];
        len = 1;
      } else {
        next_class = c.class_here(len);
      }
      if (next_class != run_class) break;
      c.p += len;
    }
    tokens.emplace_back(reinterpret_cast<const char*>(start), static_cast<size_t>(c.p - start));
    run_class = next_class;
  }
}

std::string norm(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  Cursor c(text);
  while (c.p < c.end) {
    size_t len;
    if (c.class_here(len) == CharClass::Space) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(reinterpret_cast<const char*>(c.p), len);
    }
    c.p += len;
  }
  return out;
}

std::string_view strip(std::string_view text) {
  size_t first = text.size();
  size_t last_end = 0;
  Cursor c(text);
  while (c.p < c.end) {
    size_t len;
    if (c.class_here(len) != CharClass::Space) {
      size_t at = static_cast<size_t>(c.p - c.begin);
      if (first == text.size()) first = at;
      last_end = at + len;
    }
    c.p += len;
  }
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(first, last_end - first);
}

}  // namespace vk::text
