// Character data lookups over the generated Unicode tables.
#include <algorithm>

#include "unicode_tables.h"
#include "vk/text.h"

namespace vk::text {

using namespace detail;

// The cast relies on the enumerators of Category having the same numbers as the low five bits of
// the property byte. A value past U+10FFFF gets 29, which is Cn.
Category general_category(char32_t cp) { return static_cast<Category>(properties(cp) & kCategoryMask); }

const char* category_name(Category c) {
  static constexpr const char* kNames[] = {"Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl",
                                           "No", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc",
                                           "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn"};
  auto i = static_cast<size_t>(c);
  // Five bits can also hold 30 and 31, which have no name here, so the bounds check keeps such a
  // value from reading past the array.
  return i < std::size(kNames) ? kNames[i] : "Cn";
}

bool has_uppercase_property(char32_t cp) { return properties(cp) & kUppercaseBit; }
bool has_lowercase_property(char32_t cp) { return properties(cp) & kLowercaseBit; }
bool is_space(char32_t cp) { return properties(cp) & kSpaceBit; }

void append_lower(std::u32string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    return;
  }
  // One code point can grow to as many as three: U+0130 appends U+0069 and U+0307, and its unused
  // third slot is skipped.
  if (const LowerMapping* m = find_lower_mapping(cp)) {
    for (uint32_t to : m->to)
      if (to) out.push_back(to);
    return;
  }
  out.push_back(cp);
}

CharClass char_class(char32_t cp) { return class_of_properties(cp, properties(cp)); }

namespace detail {

const LowerMapping* find_lower_mapping(char32_t cp) {
  uint8_t p = properties(cp);
  if (!(p & kUppercaseBit) && (p & kCategoryMask) != static_cast<uint8_t>(Category::Lt)) return nullptr;
  const LowerMapping* end = kLowerMappings + kLowerMappingCount;
  const LowerMapping* it =
      std::lower_bound(kLowerMappings, end, cp, [](const LowerMapping& m, char32_t c) { return m.from < c; });
  // lower_bound gives the first entry not below cp, which may be the end or a larger code point,
  // so both are ruled out.
  return it != end && it->from == cp ? it : nullptr;
}

}  // namespace detail

}  // namespace vk::text
