#include <string>

#include <gtest/gtest.h>

#include "vk/errors.h"
#include "vk/text.h"

namespace {

using namespace vk::text;

TEST(ToLower, FullUnicodeMapping) {
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"", ""},
      {"Phi-4-MINI", "phi-4-mini"},
      {"\u00c9T\u00c9 \u00c0 PARIS", "\u00e9t\u00e9 \u00e0 paris"},
      {"\u0130stanbul", "i\u0307stanbul"},  // one code point becomes two
      {"\u0391\u0392\u0393 \u03a3", "\u03b1\u03b2\u03b3 \u03c3"},
      {"\u0414\u043e\u041c", "\u0434\u043e\u043c"},
      {"\u01c4\u01c5", "\u01c6\u01c6"},  // DŽ and titlecase Dž
      {"\U00010400\U00010401", "\U00010428\U00010429"},
      {"\u2160\u24b6", "\u2170\u24d0"},  // Nl and So with case
      {"stra\u00dfe \u65e5\u672c 42_", "stra\u00dfe \u65e5\u672c 42_"},
      {"\u212a", "k"},  // KELVIN SIGN
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower(c.text), c.expected) << c.text;
  EXPECT_THROW(to_lower("A\xff"), vk::InvalidArgument);
}

TEST(IsAllUpper, NeedsAnUppercaseCharacterAndNoLowerOrTitlecase) {
  struct Case {
    std::string text;
    bool expected;
  };
  const Case cases[] = {
      {"US", true},
      {"A", true},
      {"U.S.", true},
      {"B2B_", true},
      {"\u00c9T\u00c9", true},
      {"\u2160\u2161", true},  // Roman numerals have the Uppercase property
      {"Us", false},
      {"us", false},
      {"\u01c5", false},  // titlecase
      {"A\u01c5", false},
      {"AB\u00aa", false},  // FEMININE ORDINAL INDICATOR is Lowercase
      {"42", false},        // nothing with case
      {"_", false},
      {"", false},
      {"\u65e5\u672cA", true},  // caseless characters are neutral
      {"\u65e5\u672c", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_all_upper(c.text), c.expected) << c.text;
}

}  // namespace
