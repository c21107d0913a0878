/*
 * Checks UTF-8, converts it to and from UTF-32, and counts or cuts text by code points. The
 * checking and decoding functions share decode_utf8, whose zero result becomes either false or an
 * InvalidArgument with the byte offset. Counting and cutting do not decode: they only tell
 * continuation bytes from others, so they accept ill-formed input without an error, and their
 * results are true code point counts only for valid text.
 */
#include "utf8_decode.h"

#include <cstdio>
#include <string>

#include "vk/errors.h"
#include "vk/text.h"

namespace vk::text {

namespace detail {
void throw_invalid_utf8(size_t offset) { throw InvalidArgument("invalid UTF-8 at byte " + std::to_string(offset)); }
}  // namespace detail

namespace {

// Offset of the first ill-formed sequence, or npos.
size_t first_invalid(std::string_view s) {
  auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = begin + s.size();
  auto* p = begin;
  char32_t cp;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    size_t len = detail::decode_utf8(p, end, cp);
    // The offset is that of the sequence's first byte, not of the byte that broke it: "ok\xc3("
    // gives 2, although the unexpected byte is at 3.
    if (len == 0) return static_cast<size_t>(p - begin);
    p += len;
  }
  return std::string_view::npos;
}

std::string u_plus(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool is_valid_utf8(std::string_view s) { return first_invalid(s) == std::string_view::npos; }

void require_utf8(std::string_view s) {
  size_t bad = first_invalid(s);
  if (bad != std::string_view::npos) detail::throw_invalid_utf8(bad);
}

std::u32string to_utf32(std::string_view s) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count is enough room for the whole
  // result.
  out.reserve(s.size());
  auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = begin + s.size();
  for (auto* p = begin; p < end;) {
    char32_t cp;
    size_t len = detail::decode_utf8(p, end, cp);
    if (len == 0) detail::throw_invalid_utf8(static_cast<size_t>(p - begin));
    out.push_back(cp);
    p += len;
  }
  return out;
}

char32_t next_code_point(std::string_view s, size_t& pos) {
  auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  char32_t cp = 0;
  // A position at or past the end counts as a failed decode, so callers must stop at s.size()
  // themselves. On failure pos is left unchanged.
  size_t len = pos < s.size() ? detail::decode_utf8(begin + pos, begin + s.size(), cp) : 0;
  if (len == 0) detail::throw_invalid_utf8(pos);
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Tested before the first push_back, so out is unchanged when this throws.
    if (cp >= 0xD800 && cp <= 0xDFFF)
      throw InvalidArgument("cannot write the surrogate code point " + u_plus(cp) + " as UTF-8");
    // U+20AC, for example, is split into 2, 2 and 0x2C, giving the bytes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x110000) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    throw InvalidArgument("code point " + u_plus(cp) + " is beyond U+10FFFF");
  }
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

size_t code_point_count(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += !is_continuation(c);
  return n;
}

std::string first_code_points(std::string_view s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!is_continuation(s[i]) && seen++ == n) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

std::string last_code_points(std::string_view s, size_t n) {
  // Without this, the scan below would not match a count of 0 and would return the whole text.
  if (n == 0) return {};
  size_t seen = 0;
  for (size_t i = s.size(); i-- > 0;) {
    // Going backwards, continuation bytes are passed before their lead byte, so a cut at the lead
    // keeps the sequence whole.
    if (!is_continuation(s[i]) && ++seen == n) return std::string(s.substr(i));
  }
  return std::string(s);
}

}  // namespace vk::text
