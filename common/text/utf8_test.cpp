/*
 * Exercises the UTF-8 functions mainly at their limits: the smallest and largest code points of
 * each sequence length, the values just outside them, and truncated sequences. The expected bytes
 * are written out by hand, so encoder and decoder are each held to fixed values and not merely to
 * each other. Errors are checked by exception type and, for require_utf8, by the exact message.
 */
#include <string>

#include <gtest/gtest.h>

#include "vk/errors.h"
#include "vk/text.h"

namespace {

using namespace vk::text;

TEST(Utf8, Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The valid rows pair the ends of each range, and many invalid rows lie one step outside it: F4
  // 8F BF BF is U+10FFFF, while F4 90 80 80 would be U+110000. The NUL row passes its length,
  // since the string would otherwise end up empty.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc2\x80\xdf\xbf", true},                  // U+0080, U+07FF
      {"\xe0\xa0\x80\xef\xbf\xbf", true},          // U+0800, U+FFFF
      {"\xed\x9f\xbf\xee\x80\x80", true},          // U+D7FF, U+E000
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true},  // U+10000, U+10FFFF
      {std::string("\0", 1), true},
      {"\xc0\x80", false},  // overlong NUL
      {"\xc1\xbf", false},
      {"\xe0\x9f\xbf", false},      // overlong
      {"\xf0\x8f\xbf\xbf", false},  // overlong
      {"\xed\xa0\x80", false},      // U+D800
      {"\xed\xbf\xbf", false},      // U+DFFF
      {"\xf4\x90\x80\x80", false},  // U+110000
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\x80", false},
      {"\xc3", false},
      {"\xe2\x82", false},
      {"\xe2\x28\xa1", false},
      {"\xf0\x9f\x98", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, RoundTripThroughCodePoints) {
  std::u32string cps = U"a\u00e9\u0800\uffff\U00010000\U0010FFFF";
  // Added separately, because a zero inside the literal would end the string there.
  cps.push_back(0);
  std::string utf8 = to_utf8(cps);
  // The seven code points take 1 + 2 + 3 + 3 + 4 + 4 + 1 = 18 bytes; the explicit length keeps the
  // final NUL.
  EXPECT_EQ(utf8, std::string("a\xc3\xa9\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\0", 18));
  EXPECT_EQ(to_utf32(utf8), cps);
  EXPECT_EQ(code_point_count(utf8), 7u);
  EXPECT_THROW(to_utf32("ok\xc3("), vk::InvalidArgument);
  EXPECT_THROW(to_utf8(std::u32string(1, 0xD800)), vk::InvalidArgument);
  EXPECT_THROW(to_utf8(std::u32string(1, 0x110000)), vk::InvalidArgument);
}

TEST(Utf8, RequireNamesTheFirstBadByte) {
  EXPECT_NO_THROW(require_utf8("fine \u00e9"));
  try {
    // Sixteen ASCII bytes precede E9, which opens a three-byte sequence that the space breaks, so
    // the offset reported is 16.
    require_utf8("0123456789abcdef\xe9 and more");
    FAIL() << "no error";
  } catch (const vk::InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "invalid UTF-8 at byte 16");
  }
}

TEST(Utf8, NextCodePointWalksTheText) {
  std::string s = "a\u00e9\U0001F600";
  size_t pos = 0;
  EXPECT_EQ(next_code_point(s, pos), U'a');
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(next_code_point(s, pos), U'\u00e9');
  EXPECT_EQ(next_code_point(s, pos), U'\U0001F600');
  EXPECT_EQ(pos, s.size());
  EXPECT_THROW(next_code_point(s, pos), vk::InvalidArgument);  // at the end
  pos = 0;
  // E9 needs three bytes and only two are there, so the length check fails before the second byte
  // is examined.
  EXPECT_THROW(next_code_point("\xe9x", pos), vk::InvalidArgument);
}

TEST(Utf8, CodePointCuts) {
  struct Case {
    std::string text;
    size_t n;
    std::string first, last;
  };
  // Each row is cut from both ends with the same n. A count above the length returns the whole
  // text.
  const Case cases[] = {
      {"", 3, "", ""},
      {"abc", 0, "", ""},
      {"abc", 2, "ab", "bc"},
      {"abc", 5, "abc", "abc"},
      {"\u00e9t\u00e9", 1, "\u00e9", "\u00e9"},
      {"\u65e5\u672c\u8a9e", 2, "\u65e5\u672c", "\u672c\u8a9e"},
      {"\U0001F600x\U0001F601", 2, "\U0001F600x", "x\U0001F601"},
      {"e\u0301", 1, "e", "\u0301"},  // code points, not characters as displayed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_code_points(c.text, c.n), c.first) << c.text << " " << c.n;
    EXPECT_EQ(last_code_points(c.text, c.n), c.last) << c.text << " " << c.n;
  }
}

}  // namespace
