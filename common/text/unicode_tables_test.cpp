// The committed tables against the Unicode data files, for every code point.
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../../tools/unicode_gen/ucd.h"
#include "vk/text.h"

namespace {

using namespace vk::text;

const char* const kUcdDir = "/usr/share/unicode";

class UnicodeTablesTest : public ::testing::Test {
 protected:
  // The data files are read once for the whole suite. Without UnicodeData.txt db_ stays null,
  // which SetUp turns into a skip.
  static void SetUpTestSuite() {
    if (std::filesystem::exists(std::string(kUcdDir) + "/UnicodeData.txt"))
      db_ = new vk::ucd::Database(vk::ucd::read_database(kUcdDir));
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    // The null check has to come first, because the version check below dereferences db_. Each
    // GTEST_SKIP returns from SetUp, and the test body is then not run.
    if (!db_) GTEST_SKIP() << "Unicode data files not installed in " << kUcdDir << " (Debian package unicode-data)";
    if (db_->version != "15.0.0") GTEST_SKIP() << "installed Unicode data is version " << db_->version;
  }
  static vk::ucd::Database* db_;
};
vk::ucd::Database* UnicodeTablesTest::db_ = nullptr;

// Puts all five properties into one string, so that a single comparison covers them and a failure
// can print both sides. For U+0041 both should read "Lu Uppercase lower: 0061".
std::string describe(const std::string& category, bool upper, bool lower, bool space, const std::u32string& to) {
  std::string out = category + (upper ? " Uppercase" : "") + (lower ? " Lowercase" : "") + (space ? " space" : "");
  char buf[16];
  out += " lower:";
  for (char32_t c : to) {
    std::snprintf(buf, sizeof buf, " %04X", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

TEST_F(UnicodeTablesTest, EveryCodePointMatchesTheDataFiles) {
  size_t mismatches = 0;
  for (char32_t cp = 0; cp < vk::ucd::kCodePointLimit; ++cp) {
    // A code point absent from db_->lower is its own lower-case form, which matches append_lower
    // appending cp unchanged when it finds no mapping.
    std::u32string expected_lower(1, cp);
    if (auto it = db_->lower.find(cp); it != db_->lower.end()) expected_lower = it->second;
    std::u32string lower;
    append_lower(lower, cp);
    std::string table = describe(category_name(general_category(cp)), has_uppercase_property(cp),
                                 has_lowercase_property(cp), is_space(cp), lower);
    std::string data = describe(vk::ucd::kCategoryNames[db_->category[cp]], db_->uppercase[cp], db_->lowercase[cp],
                                db_->space[cp], expected_lower);
    // The order of the operands matters: the counter rises only on a difference, and it goes on
    // rising after the first 20 have been printed. The final expectation therefore still gives the
    // full count.
    if (table != data && ++mismatches <= 20) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
      ADD_FAILURE() << buf << ": the table says " << table << "; the data files say " << data;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Known values, so that a fault shared by the data reader and the generator (such as
// ignoring the First/Last ranges) still shows.
TEST(UnicodeData, KnownCategoriesAndCases) {
  struct Case {
    char32_t cp;
    const char* category;
  };
  // Several rows sit on the ends of ranges, such as 0xAC00 and 0xD7A3, or on both sides of a
  // boundary, such as 0x1FAF8 (So) and 0x1FAF9 (Cn), where a range that is off by one would show.
  const Case cases[] = {
      {U'A', "Lu"},     {U'a', "Ll"},    {0x01C5, "Lt"},   {0x02B0, "Lm"},  {0x4E00, "Lo"},
      {0x9FFF, "Lo"},   {0xAC00, "Lo"},  {0xD7A3, "Lo"},   {0x20000, "Lo"}, {0x0301, "Mn"},
      {0x0903, "Mc"},   {0x20DD, "Me"},  {U'7', "Nd"},     {0x2160, "Nl"},  {0x00BD, "No"},
      {U'_', "Pc"},     {0x203F, "Pc"},  {U'-', "Pd"},     {U'(', "Ps"},    {U')', "Pe"},
      {0x00AB, "Pi"},   {0x00BB, "Pf"},  {U'!', "Po"},     {U'+', "Sm"},    {U'$', "Sc"},
      {U'^', "Sk"},     {0x00A9, "So"},  {U' ', "Zs"},     {0x00A0, "Zs"},  {0x2028, "Zl"},
      {0x2029, "Zp"},   {0x0000, "Cc"},  {0x0085, "Cc"},   {0x00AD, "Cf"},  {0x200B, "Cf"},
      {0xD800, "Cs"},   {0xDFFF, "Cs"},  {0xE000, "Co"},   {0xF8FF, "Co"},  {0xF0000, "Co"},
      {0x10FFFD, "Co"}, {0x0378, "Cn"},  {0x10FFFF, "Cn"}, {0xE01F0, "Cn"}, {0x1FAF8, "So"},
      {0x1FAF9, "Cn"},  {0x1F600, "So"}, {0x11F00, "Mn"},  // 15.0 addition
  };
  for (const Case& c : cases)
    EXPECT_STREQ(category_name(general_category(c.cp)), c.category) << std::hex << static_cast<uint32_t>(c.cp);

  // The flag is independent of the category: this code point is Nl, as the table above expects,
  // and it is the Uppercase flag that lets find_lower_mapping go on to search for it.
  EXPECT_TRUE(has_uppercase_property(0x2160));   // ROMAN NUMERAL ONE: Other_Uppercase
  EXPECT_TRUE(has_lowercase_property(0x00AA));   // FEMININE ORDINAL INDICATOR: Other_Lowercase
  EXPECT_FALSE(has_uppercase_property(0x01C5));  // titlecase is neither
  EXPECT_FALSE(has_lowercase_property(0x01C5));
  EXPECT_FALSE(has_uppercase_property(0x4E00));
}

TEST(UnicodeData, WhiteSpaceIsExactlyTheTwentyNineCodePoints) {
  std::u32string expected = U"\t\n\v\f\r\x1C\x1D\x1E\x1F \x85\xA0\u1680";
  for (char32_t cp = 0x2000; cp <= 0x200A; ++cp) expected.push_back(cp);
  expected += U"\u2028\u2029\u202F\u205F\u3000";
  ASSERT_EQ(expected.size(), 29u);
  std::u32string found;
  for (char32_t cp = 0; cp < 0x110000; ++cp)
    if (is_space(cp)) found.push_back(cp);
  EXPECT_EQ(found, expected);
}

TEST(UnicodeData, FullLowerCaseMapping) {
  auto lower = [](char32_t cp) {
    std::u32string out;
    append_lower(out, cp);
    return out;
  };
  EXPECT_EQ(lower(U'A'), U"a");
  EXPECT_EQ(lower(0x0130), U"i\u0307");  // LATIN CAPITAL LETTER I WITH DOT ABOVE (SpecialCasing)
  EXPECT_EQ(lower(0x01C5), U"\u01C6");   // titlecase Dž
  EXPECT_EQ(lower(0x03A3), U"\u03C3");   // the final-sigma rule is conditional, not applied
  EXPECT_EQ(lower(0x2160), U"\u2170");
  EXPECT_EQ(lower(0x10400), U"\U00010428");
  // U+00DF is already lower case and has neither the Uppercase flag nor category Lt, so the lookup
  // returns nullptr without a search and the code point is appended as it is.
  EXPECT_EQ(lower(0x00DF), U"\u00DF");
  // The expected string is built with a length because a literal would end at the zero. U+0000
  // takes the ASCII branch of append_lower, so it is not dropped like an unused mapping slot.
  EXPECT_EQ(lower(0x0000), std::u32string(1, 0));
}

}  // namespace
