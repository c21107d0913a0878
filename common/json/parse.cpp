// The JSON readers: strict UTF-8, and encoding detection for files that may carry a
// byte-order mark or be UTF-16/UTF-32.
#include <string>

#include "vk/errors.h"
#include "vk/json.h"
#include "vk/text.h"

namespace vk::json {

namespace {

// The underlying parser keeps nesting on the stack in places (and so do the writers and
// the destructor of deep values); hostile input must not get that far.
constexpr int kMaxNesting = 512;

[[noreturn]] void fail(const std::string& raw) {
  // The parser quotes the bytes it last read, which may stop inside a character.
  const std::string what = text::repair_utf8(raw);
  throw JsonDecodeError(what.rfind("at ", 0) == 0 ? "invalid JSON " + what : "invalid JSON: " + what);
}

void check_nesting(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting)
        fail("arrays and objects nested deeper than " + std::to_string(kMaxNesting) + " levels at byte " +
             std::to_string(i));
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

// "[json.exception.parse_error.101] parse error at line 1, column 2: ..." becomes
// "at line 1, column 2: ...".
std::string parser_message(const nlohmann::json::exception& e) {
  std::string m = e.what();
  if (size_t close = m.find("] "); m.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
    m.erase(0, close + 2);
  if (m.rfind("parse error ", 0) == 0) m.erase(0, 12);
  return m;
}

enum class Encoding { Utf8, Utf16LE, Utf16BE, Utf32LE, Utf32BE };

struct Detected {
  Encoding encoding;
  size_t bom_length;
};

Detected detect(std::string_view b) {
  auto starts = [&](std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; };
  using namespace std::string_view_literals;
  if (starts("\x00\x00\xFE\xFF"sv)) return {Encoding::Utf32BE, 4};
  if (starts("\xFF\xFE\x00\x00"sv)) return {Encoding::Utf32LE, 4};
  if (starts("\xFE\xFF"sv)) return {Encoding::Utf16BE, 2};
  if (starts("\xFF\xFE"sv)) return {Encoding::Utf16LE, 2};
  if (starts("\xEF\xBB\xBF"sv)) return {Encoding::Utf8, 3};
  // JSON text starts with two ASCII characters, so the zero bytes among the first four
  // tell the encoding: 00 00 00 xx UTF-32BE, 00 xx 00 xx UTF-16BE, xx 00 00 00 UTF-32LE,
  // xx 00 xx 00 UTF-16LE. A two-byte text is one ASCII character in UTF-16.
  if (b.size() >= 4) {
    if (b[0] == 0) return {b[1] != 0 ? Encoding::Utf16BE : Encoding::Utf32BE, 0};
    if (b[1] == 0) return {b[2] != 0 || b[3] != 0 ? Encoding::Utf16LE : Encoding::Utf32LE, 0};
  } else if (b.size() == 2) {
    if (b[0] == 0) return {Encoding::Utf16BE, 0};
    if (b[1] == 0) return {Encoding::Utf16LE, 0};
  }
  return {Encoding::Utf8, 0};
}

uint32_t unit_at(std::string_view b, size_t i, size_t width, bool big_endian) {
  uint32_t v = 0;
  for (size_t k = 0; k < width; ++k) {
    auto byte = static_cast<unsigned char>(b[i + (big_endian ? k : width - 1 - k)]);
    v = (v << 8) | byte;
  }
  return v;
}

std::string from_utf16(std::string_view b, bool big_endian, size_t offset) {
  if (b.size() % 2) fail("UTF-16 text with an odd number of bytes");
  std::string out;
  out.reserve(b.size());
  for (size_t i = 0; i < b.size(); i += 2) {
    uint32_t u = unit_at(b, i, 2, big_endian);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size()) {
      uint32_t low = unit_at(b, i + 2, 2, big_endian);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) fail("unpaired UTF-16 surrogate at byte " + std::to_string(offset + i));
    text::append_utf8(out, u);
  }
  return out;
}

std::string from_utf32(std::string_view b, bool big_endian, size_t offset) {
  if (b.size() % 4) fail("UTF-32 text whose length is not a multiple of 4 bytes");
  std::string out;
  out.reserve(b.size() / 2);
  for (size_t i = 0; i < b.size(); i += 4) {
    uint32_t u = unit_at(b, i, 4, big_endian);
    if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF))
      fail("UTF-32 text holds the invalid code point value " + std::to_string(u) + " at byte " +
           std::to_string(offset + i));
    text::append_utf8(out, u);
  }
  return out;
}

}  // namespace

Json parse_strict(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") fail("the text starts with a byte-order mark (UTF-8 without one expected)");
  try {
    text::require_utf8(text);
  } catch (const InvalidArgument& e) {
    fail(e.what());
  }
  check_nesting(text);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    fail(parser_message(e));
  }
}

Json parse_detect_encoding(std::string_view bytes) {
  Detected d = detect(bytes);
  std::string_view body = bytes.substr(d.bom_length);
  switch (d.encoding) {
    case Encoding::Utf8: return parse_strict(body);
    case Encoding::Utf16LE: return parse_strict(from_utf16(body, false, d.bom_length));
    case Encoding::Utf16BE: return parse_strict(from_utf16(body, true, d.bom_length));
    case Encoding::Utf32LE: return parse_strict(from_utf32(body, false, d.bom_length));
    case Encoding::Utf32BE: return parse_strict(from_utf32(body, true, d.bom_length));
  }
  fail("unknown text encoding");
}

}  // namespace vk::json
