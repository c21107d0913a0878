// Small text forms: numbers with comma groups and the quoted form.
#include <cstdio>

#include "unicode_tables.h"
#include "utf8_decode.h"
#include "vk/text.h"

namespace vk::text {

std::string with_commas(long long n) {
  // Work on the magnitude as unsigned so that the most negative value has one too.
  unsigned long long magnitude = n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  std::string digits = std::to_string(magnitude);
  std::string out = n < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, itself included, are a multiple of three:
    // in 12345 that is i = 2, giving 12,345. Without i > 0, 123 would become ,123.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// Only exactly 1 takes `one`; 0 and -1 take `many`.
std::string counted(long long n, std::string_view one, std::string_view many) {
  return with_commas(n) + " " + std::string(n == 1 ? one : many);
}

namespace {

// ASCII is settled before the category lookup, which keeps the plain space printable although its
// category, Zs, is refused below.
bool is_printable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp != 0x7F;
  switch (general_category(cp)) {
    case Category::Cc:
    case Category::Cf:
    case Category::Cs:
    case Category::Co:
    case Category::Cn:
    case Category::Zs:
    case Category::Zl:
    case Category::Zp: return false;
    default: return true;
  }
}

void append_escape(std::string& out, char32_t cp) {
  char buf[16];
  if (cp < 0x100)
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
  else if (cp < 0x10000)
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  else
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
  out += buf;
}

}  // namespace

std::string quoted(std::string_view text) {
  // The loop below relies on this check: a zero length from the decoder would leave p in place for
  // ever.
  require_utf8(text);
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are chosen only where they save an escape. A text holding both kinds stays in
  // single quotes and has each ' escaped.
  char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  out.reserve(text.size() + 2);
  auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = begin + text.size();
  for (auto* p = begin; p < end;) {
    char32_t cp = 0;
    size_t len = detail::decode_utf8(p, end, cp);  // validated above
    if (cp == '\\' || cp == static_cast<char32_t>(quote)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (!is_printable(cp)) {
      append_escape(out, cp);
    } else {
      out.append(reinterpret_cast<const char*>(p), len);
    }
    p += len;
  }
  out.push_back(quote);
  return out;
}

// Works on bytes and does not validate, so unlike `quoted` it does not throw on ill-formed UTF-8.
std::string escape_controls(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Zero past the end, so a final 0xC2 is copied like an ordinary byte.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F in UTF-8
      out += "\\u00";
      out += hex[next >> 4];
      out += hex[next & 0xF];
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace vk::text
