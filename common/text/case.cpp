// Lower-casing and the all-upper-case test.
#include "unicode_tables.h"
#include "utf8_decode.h"
#include "vk/text.h"

namespace vk::text {

// ASCII bytes are lowered directly and the rest decoded and looked up. The result can be longer
// than the text, and ill-formed UTF-8 throws with the offset of the bad sequence.
std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = begin + text.size();
  for (auto* p = begin; p < end;) {
    if (*p < 0x80) {
      unsigned char b = *p++;
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      continue;
    }
    char32_t cp;
    size_t len = detail::decode_utf8(p, end, cp);
    if (len == 0) detail::throw_invalid_utf8(static_cast<size_t>(p - begin));
    if (const detail::LowerMapping* m = detail::find_lower_mapping(cp)) {
      // One character may map to several. Zero entries are skipped as unfilled, so U+0130 appends
      // i and then U+0307.
      for (uint32_t to : m->to)
        if (to) append_utf8(out, to);
    } else {
      out.append(reinterpret_cast<const char*>(p), len);
    }
    p += len;
  }
  return out;
}

bool is_all_upper(std::string_view text) {
  bool any_upper = false;
  auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = begin + text.size();
  for (auto* p = begin; p < end;) {
    char32_t cp;
    size_t len = detail::decode_utf8(p, end, cp);
    if (len == 0) detail::throw_invalid_utf8(static_cast<size_t>(p - begin));
    uint8_t props = detail::properties(cp);
    // One such character settles the answer, so ill-formed bytes after it go unreported.
    if ((props & detail::kLowercaseBit) || (props & detail::kCategoryMask) == static_cast<uint8_t>(Category::Lt))
      return false;
    any_upper |= (props & detail::kUppercaseBit) != 0;
    p += len;
  }
  // Text with nothing in upper case fails, so "42" and "" give false.
  return any_upper;
}

}  // namespace vk::text
