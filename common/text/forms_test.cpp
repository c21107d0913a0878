/*
 * Runs the number, quoting and control-escaping functions over fixed inputs and compares the exact
 * strings they return. The table-driven tests print the input of a failing row, so it can be found
 * at once. Ill-formed UTF-8 is tried only on `quoted`, which has to throw.
 */
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "vk/errors.h"
#include "vk/text.h"

namespace {

using namespace vk::text;

TEST(WithCommas, GroupsOfThreeFromTheRight) {
  struct Case {
    long long n;
    const char* expected;
  };
  // 999 and 1000 stand on either side of the first comma. LLONG_MIN has no positive counterpart in
  // long long, so it checks the unsigned magnitude.
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {12345, "12,345"},
      {123456, "123,456"},
      {1234567, "1,234,567"},
      {-1234, "-1,234"},
      {-999, "-999"},
      {-1000000, "-1,000,000"},
      {LLONG_MAX, "9,223,372,036,854,775,807"},
      {LLONG_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const Case& c : cases) EXPECT_EQ(with_commas(c.n), c.expected) << c.n;
}

// Both forms are passed whole, so a phrase whose plural changes in the middle works too.
TEST(Counted, TheNounAgreesWithTheCount) {
  EXPECT_EQ(counted(1, "shard", "shards"), "1 shard");
  EXPECT_EQ(counted(0, "shard", "shards"), "0 shards");
  EXPECT_EQ(counted(2, "file of another kind", "files of other kinds"), "2 files of other kinds");
  EXPECT_EQ(counted(1234, "doc", "docs"), "1,234 docs");
  EXPECT_EQ(counted(-1, "degree", "degrees"), "-1 degrees");
}

TEST(Quoted, QuotesAndEscapes) {
  struct Case {
    std::string text, expected;
  };
  // The row of control characters gives its length, 5, because a plain literal would end at the
  // leading NUL.
  const Case cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "'it\\'s \"x\"'"},  // both quotes: single, escaped
      {"back\\slash", "'back\\\\slash'"},
      {"a\tb\nc\rd", "'a\\tb\\nc\\rd'"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), "'\\x00\\x01\\x1b\\x1f\\x7f'"},
      {"\u00a0", "'\\xa0'"},
      {"\u0085\u00ad", "'\\x85\\xad'"},
      {"x\u200by\u2028\u2029\u3000", "'x\\u200by\\u2028\\u2029\\u3000'"},
      {"\ue000\ufeff\u0378", "'\\ue000\\ufeff\\u0378'"},
      {"\U000F0000\U000E0001\U0010FFFF", "'\\U000f0000\\U000e0001\\U0010ffff'"},
      {"w\u00f6rld \u65e5\u672c \u0394 e\u0301 \U0001F600 \u2014",
       "'w\u00f6rld \u65e5\u672c \u0394 e\u0301 \U0001F600 \u2014'"},
      {" ", "' '"},
  };
  // The qualified name matters: with a std::string argument, an unqualified call could find
  // std::quoted through the argument's namespace.
  for (const Case& c : cases) EXPECT_EQ(vk::text::quoted(c.text), c.expected) << c.text;
  EXPECT_THROW(vk::text::quoted("\xc3"), vk::InvalidArgument);
}

}  // namespace

// The literal with \x9b is split in two because a hex escape takes in every hex digit after it,
// and 31 would be read as part of it.
TEST(EscapeControls, OnlyLineBreaksAndTabsPassOfTheControls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain \u00e9t\u00e9 text", "plain \u00e9t\u00e9 text"},
      {"title\x1b]0;owned\x07 \x1b[2J", "title\\x1b]0;owned\\x07 \\x1b[2J"},
      {"two\nlines\tand a tab", "two\nlines\tand a tab"},
      {"cr\rdel\x7f", "cr\\x0ddel\\x7f"},
      {"csi \xc2\x9b"
       "31m",
       "csi \\u009b31m"},  // the one-character C1 introducer
      {"\xc2\xa0nbsp stays", "\xc2\xa0nbsp stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(vk::text::escape_controls(c.in), c.out) << c.in;
}
