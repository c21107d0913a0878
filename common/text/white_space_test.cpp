/*
 * Tests collapsing and trimming on ASCII and multi-byte white space, including text that is empty
 * or all white space. The inputs are UTF-8, so the cuts must fall between whole sequences, and
 * ill-formed bytes must raise InvalidArgument.
 */
#include <string>

#include <gtest/gtest.h>

#include "vk/errors.h"
#include "vk/text.h"

namespace {

TEST(Norm, CollapsesWhiteSpaceRunsAndTrims) {
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"  a\t\n b ", "a b"},
      {"", ""},
      {" \t\u00a0\u3000", ""},
      {"a\u00a0\u2029b", "a b"},
      {"one  two\r\nthree", "one two three"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is no white space
      {"keep  inner\u0085\u0085", "keep inner"},
  };
  for (const Case& c : cases) EXPECT_EQ(vk::text::norm(c.text), c.expected) << c.text;
  EXPECT_THROW(vk::text::norm("a\xfe"), vk::InvalidArgument);
}

TEST(Strip, RemovesWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"  a b\t", "a b"}, {"\u00a0\u2003x\u3000y\u205f\n", "x\u3000y"}, {"   ", ""}, {"", ""}, {"\u200bx", "\u200bx"},
      {"x", "x"},
  };
  // One table serves both functions, which must agree on valid text although strip walks all of it
  // and strip_ends works from the two ends.
  for (const Case& c : cases) {
    EXPECT_EQ(vk::text::strip(c.text), c.expected) << c.text;
    EXPECT_EQ(vk::text::strip_ends(c.text), c.expected) << c.text;
  }
  EXPECT_EQ(vk::text::strip_ends(" été "), "été");  // multi-byte at the end
  EXPECT_THROW(vk::text::strip(" \xff "), vk::InvalidArgument);
  // Only the start is trimmed; the trailing space and line break stay.
  EXPECT_EQ(vk::text::strip_start("\u3000 \n a b \n"), "a b \n");
  EXPECT_EQ(vk::text::strip_start(" \t"), "");
}

}  // namespace
