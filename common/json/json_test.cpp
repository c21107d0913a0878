/*
 * Pins the exact text the JSON writers give and the errors the readers raise. Writer tests build a
 * value and compare the whole output; reader tests feed raw bytes in several encodings, then
 * compare the parsed value or look for a fragment of the error message. The wide inputs are built
 * byte by byte, so they don't depend on the byte order of the host. The last test joins both
 * directions: text already in the writer's form must come back unchanged.
 */
#include <string>

#include <gtest/gtest.h>

#include "vk/errors.h"
#include "vk/json.h"
#include "vk/text.h"

namespace {

using vk::json::Json;
using namespace std::string_literals;

TEST(JsonDump, CompactFormEscapesEveryNonAsciiCharacter) {
  Json v = Json::object();
  v["a"] = Json::array({1, 2.5, Json{{"b", nullptr}}});
  v["\u00e9"] = "\U0001F600\u00e9\n\x7f/";
  v["c"] = Json::object();
  v["d"] = Json::array();
  v["e"] = true;
  EXPECT_EQ(vk::json::dump(v),
            R"({"a": [1, 2.5, {"b": null}], "\u00e9": "\ud83d\ude00\u00e9\n\u007f/", "c": {}, "d": [], "e": true})");
}

// The keys are out of alphabetical order on purpose: a sorted map would put "alpha" first. The
// second check shows that parsing keeps the order too.
TEST(JsonDump, KeepsKeyOrder) {
  Json v = Json::object();
  v["zeta"] = 1;
  v["alpha"] = 2;
  v["mid"] = 3;
  EXPECT_EQ(vk::json::dump(v), R"({"zeta": 1, "alpha": 2, "mid": 3})");
  EXPECT_EQ(vk::json::dump(vk::json::parse_strict(R"({"b": 1, "a": 2})")), R"({"b": 1, "a": 2})");
}

TEST(JsonDump, Strings) {
  struct Case {
    std::string text, expected;
  };
  // The control-character row needs the s suffix: built from a plain literal, the string would end
  // at its leading zero byte and be empty. The row with U+10000 and U+10FFFF covers both ends of
  // the surrogate pair range.
  const Case cases[] = {
      {"", R"("")"},
      {"plain / slash", R"("plain / slash")"},
      {"\x00\x01\x08\x0c\x1f\"\\\t\r\n"s, R"("\u0000\u0001\b\f\u001f\"\\\t\r\n")"},
      {"\u00a0\u2028\uffff", R"("\u00a0\u2028\uffff")"},
      {"\U00010000\U0010FFFF", R"("\ud800\udc00\udbff\udfff")"},
      {"\u65e5\u672c", R"("\u65e5\u672c")"},
  };
  for (const Case& c : cases) EXPECT_EQ(vk::json::dump(Json(c.text)), c.expected) << c.expected;
  EXPECT_THROW(vk::json::dump(Json("bad \xff")), vk::InvalidArgument);
}

TEST(JsonDump, NumbersInShortestRoundTripForm) {
  struct Case {
    Json value;
    const char* expected;
  };
  // Whole doubles keep ".0", which tells them from integers. Positional form holds from 0.0001 up
  // to below 1e16; outside that an exponent of at least two digits is used. 12345678901234567 has
  // no exact double, so its neighbour ending in 8 is printed.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e+16"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {1e22, "1e+22"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {-2.5e-300, "-2.5e-300"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456789.123, "123456789.123"},
      {0, "0"},
      {-42, "-42"},
      {INT64_MIN, "-9223372036854775808"},
      {UINT64_MAX, "18446744073709551615"},
  };
  for (const Case& c : cases) EXPECT_EQ(vk::json::dump(c.value), c.expected);
  // JSON has no literal for NaN, so this value does not survive a round trip.
  EXPECT_EQ(vk::json::dump(Json(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(JsonDumpIndented, TwoSpacesPerLevel) {
  Json v = Json::object();
  v["a"] = Json::array({1, 2.5, Json{{"b", nullptr}}});
  v["c"] = Json::object();
  v["d"] = Json::array();
  v["e"] = Json::array({Json::array()});
  v["\u00fc"] = "\U0001F600";
  // Empty containers stay on one line even when nested, as the [] inside "e" shows, and no newline
  // follows the last brace.
  EXPECT_EQ(vk::json::dump_indented(v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    {\n"
            "      \"b\": null\n"
            "    }\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": [\n"
            "    []\n"
            "  ],\n"
            "  \"\\u00fc\": \"\\ud83d\\ude00\"\n"
            "}");
  EXPECT_EQ(vk::json::dump_indented(Json("x")), "\"x\"");
  EXPECT_EQ(vk::json::dump_indented(Json::array()), "[]");
  EXPECT_EQ(vk::json::dump_indented(Json::object()), "{}");
}

// Takes code units, not characters, so a test can pass a lone surrogate. The mark goes through the
// same put as the text and so gets the same byte order: 0xFEFF becomes FF FE in little-endian.
std::string utf16(const std::u16string& s, bool big_endian, bool bom) {
  std::string out;
  auto put = [&](char16_t u) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
  };
  if (bom) put(0xFEFF);
  for (char16_t u : s) put(u);
  return out;
}

std::string utf32(const std::u32string& s, bool big_endian, bool bom) {
  std::string out;
  auto put = [&](char32_t u) {
    // Built in big-endian order and reversed for little-endian: 0x1F600 is 00 01 F6 00, or 00 F6
    // 01 00 reversed.
    std::string b4{static_cast<char>(u >> 24), static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                   static_cast<char>(u & 0xFF)};
    out += big_endian ? b4 : std::string(b4.rbegin(), b4.rend());
  };
  if (bom) put(0xFEFF);
  for (char32_t u : s) put(u);
  return out;
}

TEST(JsonParseDetectEncoding, RecognisesBomsAndWideEncodings) {
  const Json expected = Json{{"name", "Caf\u00e9 \U0001F600"}, {"papers", 3}};
  const std::u16string text16 = u"{\"name\": \"Caf\u00e9 \U0001F600\", \"papers\": 3}";
  const std::u32string text32 = U"{\"name\": \"Caf\u00e9 \U0001F600\", \"papers\": 3}";
  const std::string text8 = "{\"name\": \"Caf\u00e9 \U0001F600\", \"papers\": 3}";
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The UTF-32LE mark FF FE 00 00 begins with the UTF-16LE mark FF FE, so its row fails if
  // detection tries the shorter mark first.
  const Case cases[] = {
      {"UTF-8", text8},
      {"UTF-8 with BOM", "\xEF\xBB\xBF" + text8},
      {"UTF-16LE", utf16(text16, false, false)},
      {"UTF-16BE", utf16(text16, true, false)},
      {"UTF-16LE with BOM", utf16(text16, false, true)},
      {"UTF-16BE with BOM", utf16(text16, true, true)},
      {"UTF-32LE", utf32(text32, false, false)},
      {"UTF-32BE", utf32(text32, true, false)},
      {"UTF-32LE with BOM", utf32(text32, false, true)},
      {"UTF-32BE with BOM", utf32(text32, true, true)},
  };
  for (const Case& c : cases) {
    Json got;
    ASSERT_NO_THROW(got = vk::json::parse_detect_encoding(c.bytes)) << c.what;
    EXPECT_EQ(got, expected) << c.what;
  }
  // With only two bytes, the place of the zero decides: 37 00 is little-endian, 00 37 big-endian.
  EXPECT_EQ(vk::json::parse_detect_encoding(utf16(u"7", false, false)), Json(7));  // two bytes
  EXPECT_EQ(vk::json::parse_detect_encoding(utf16(u"7", true, false)), Json(7));
  EXPECT_EQ(vk::json::parse_detect_encoding("7"), Json(7));
}

// An exception of another type is not caught here and fails the calling test. A missing or wrong
// message is recorded without stopping, so later cases still run.
void expect_decode_error(std::string_view bytes, bool strict, const std::string& fragment) {
  try {
    if (strict)
      vk::json::parse_strict(bytes);
    else
      vk::json::parse_detect_encoding(bytes);
    ADD_FAILURE() << "no error, expected one mentioning '" << fragment << "'";
  } catch (const vk::JsonDecodeError& e) {
    EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
  }
}

TEST(JsonParse, InvalidInputNamesTheFault) {
  struct Case {
    std::string bytes;
    bool strict;
    std::string fragment;
  };
  // Byte offsets count from 0 and columns from 1: in the second row the bad byte follows seven
  // others, hence byte 7. The lone surrogate is the third UTF-16 unit, hence byte 4. The invalid
  // code point is 0x110000, one past the last valid one. The unclosed braces must fail on depth,
  // before the parser gets to see them.
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", true, "byte-order mark"},
      {"{\"a\": \"\xff\"}", true, "invalid UTF-8 at byte 7"},
      {"{\"a\": \"\xed\xa0\x80\"}", true, "invalid UTF-8 at byte 7"},
      {"", true, "unexpected end of input"},
      {"{\"a\": 1,}", true, "line 1, column 9"},
      {"[1, 2] x", true, "line 1, column 8"},
      {"{\"a\":\n tru}", true, "line 2"},
      {"NaN", true, "invalid JSON"},
      {"\"\\ud800\"", true, "surrogate"},
      {"[\"a\tb\"]", true, "invalid JSON"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", false, "byte-order mark"},  // only one is skipped
      {"\xEF\xBB\xBF{\"a\": \"\xc3\"}", false, "invalid UTF-8"},
      {"{\0\"\0a"s, false, "odd number of bytes"},
      {utf16(u"[\"\xD800\"]", false, false), false, "unpaired UTF-16 surrogate at byte 4"},
      {"[\0\0\0\0\0\x11\0]\0\0\0"s, false, "invalid code point"},
      {"[\0\0\0\0\0"s, false, "multiple of 4"},
      {std::string(513, '[') + std::string(513, ']'), true, "nested deeper than 512"},
      {std::string(100000, '{'), false, "nested deeper than 512"},
  };
  for (const Case& c : cases) expect_decode_error(c.bytes, c.strict, c.fragment);
}

TEST(JsonParse, MessagesAreValidUtf8WhereTheParserQuotesHalfACharacter) {
  // A two-byte character where a value should start: the parser quotes its first byte.
  try {
    // The input is valid UTF-8 and passes that check, so the error comes from the parser itself.
    vk::json::parse_strict("{\"k\": \xde\x8fx}");
    FAIL() << "no error";
  } catch (const vk::JsonDecodeError& e) {
    EXPECT_TRUE(vk::text::is_valid_utf8(e.what())) << e.what();
  }
}

TEST(JsonParse, NestingUpToTheLimitAndBracketsInStringsAreFine) {
  std::string deep = std::string(512, '[') + std::string(512, ']');
  EXPECT_NO_THROW(vk::json::parse_strict(deep));
  // Both runs exceed the limit of 512, so brackets inside a string must not count. The escaped
  // quote between them must not end the string, or the second run would be counted.
  std::string brackets = "[\"" + std::string(600, '[') + "\\\"" + std::string(600, '{') + "\"]";
  Json v = vk::json::parse_strict(brackets);
  // 600 + 1 + 600: the escaped quote is one character once parsed.
  EXPECT_EQ(v[0].get<std::string>().size(), 1201u);
}

TEST(JsonParse, RoundTripsThroughTheWriter) {
  const char* text =
      R"({"vocab": ["a", " ", "\u00e9", "\ud83d\ude00", "\n"], "docs": [[0, "T\u00edtulo"]], "x": 1.5e-07})";
  Json v = vk::json::parse_strict(text);
  EXPECT_EQ(v["vocab"][3], "\U0001F600");
  EXPECT_EQ(v["docs"][0][1], "T\u00edtulo");
  EXPECT_EQ(vk::json::dump(v), text);
}

}  // namespace
