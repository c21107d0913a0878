/*
 * Checks the tokenizer in two ways: against token lists written out by hand, and against a slow
 * reference that follows the definition one code point at a time. The long texts go through each
 * implementation the processor can run, so the chunked paths are compared with the same expected
 * result. Other tests hold `tok` to its promises about views into the text, neighbouring classes
 * and the byte named in an error.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tok_paths.h"
#include "vk/errors.h"
#include "vk/text.h"

namespace {

using vk::text::tok;

// Copies the views into strings, so the result can be compared with literals and does not depend
// on `text` afterwards.
std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view t : tok(text)) out.emplace_back(t);
  return out;
}

using Tokens = std::vector<std::string>;

TEST(Tok, CutsMaximalRunsOfOneClass) {
  struct Case {
    std::string text;
    Tokens expected;
  };
  // These texts are shorter than 64 bytes and so go through the decoder alone. The bit masks are
  // reached only by the longer texts in the tests below.
  const Case cases[] = {
      {"", {}},
      {"Hello,  w\u00f6rld\u201442_x!", {"Hello", ",", "  ", "w\u00f6rld", "\u2014", "42_x", "!"}},
      {"co-op", {"co", "-", "op"}},
      {"U.S. law's", {"U", ".", "S", ".", " ", "law", "'", "s"}},
      {"3\u00bd", {"3\u00bd"}},            // No is a number
      {"e\u0301", {"e", "\u0301"}},        // combining mark is punctuation
      {"a\u00a0b", {"a", "\u00a0", "b"}},  // no-break space
      {"a\u203fb", {"a", "\u203f", "b"}},  // connector other than low line
      {"a_b", {"a_b"}},
      {"a\u200bb\u00adc", {"a", "\u200b", "b", "\u00ad", "c"}},  // format characters
      {"x\t\n \r\x0b\x0c\x1c\x1fy", {"x", "\t\n \r\x0b\x0c\x1c\x1f", "y"}},
      {"a\u2028\u3000\u0085b", {"a", "\u2028\u3000\u0085", "b"}},
      {"\u65e5\u672c\u8a9e\u3002\u304b\u306a", {"\u65e5\u672c\u8a9e", "\u3002", "\u304b\u306a"}},
      {"\U0001F600\U0001F601!x", {"\U0001F600\U0001F601!", "x"}},
      {"a\ue000b", {"a", "\ue000", "b"}},          // private use
      {"a\u0378b", {"a", "\u0378", "b"}},          // unassigned
      {"\U00020000\u2160", {"\U00020000\u2160"}},  // Lo beyond the BMP, Nl
      {std::string("a\0b", 3), {"a", std::string(1, '\0'), "b"}},
      {"...", {"..."}},
      {"  ", {"  "}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens(c.text), c.expected) << c.text;
}

TEST(Tok, TokensPointIntoTheTextAndRebuildIt) {
  std::string text = "  Mixed: caf\u00e9 \u0394\u03b5\u03bb\u03c4\u03b1\t\u2014 \U0001F600 e\u0301 end.\n";
  std::string rebuilt;
  // Each token must begin exactly where the one before it ended, so a gap, an overlap or a view
  // into a copy fails. The comparison at the end catches a lost tail.
  const char* expected_at = text.data();
  for (std::string_view t : tok(text)) {
    EXPECT_FALSE(t.empty());
    EXPECT_EQ(t.data(), expected_at);
    expected_at += t.size();
    rebuilt += t;
  }
  EXPECT_EQ(rebuilt, text);
}

TEST(Tok, NeighbouringTokensDifferInClass) {
  std::string text = "a1_ \u00a0\u2003b..,\u0301\u0302x y";
  auto toks = tok(text);
  // The seven are a1_, the three kinds of space together, b, the punctuation with its combining
  // marks, x, a space and y.
  ASSERT_EQ(toks.size(), 7u);
  for (size_t i = 1; i < toks.size(); ++i) {
    size_t pos = 0;
    char32_t last_of_prev = 0;
    while (pos < toks[i - 1].size()) last_of_prev = vk::text::next_code_point(toks[i - 1], pos);
    // The loop above left the last code point of the previous token. Start again at 0 for the
    // first one of this token.
    pos = 0;
    char32_t first_of_this = vk::text::next_code_point(toks[i], pos);
    EXPECT_NE(vk::text::char_class(last_of_prev), vk::text::char_class(first_of_this)) << i;
  }
}

// The straightforward definition: a token ends wherever the class of the next code point
// differs. Used to check the chunked fast path on long random texts.
std::vector<std::string> reference_tokens(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  vk::text::CharClass run{};
  while (pos < text.size()) {
    size_t at = pos;
    vk::text::CharClass cls = vk::text::char_class(vk::text::next_code_point(text, pos));
    // `run` means nothing before the first token, so the empty test has to open it. Otherwise a
    // text starting with the class that `run` is initialized to would reach back() on an empty
    // vector.
    if (out.empty() || cls != run) out.emplace_back();
    out.back().append(text, at, pos - at);
    run = cls;
  }
  return out;
}

// Every implementation this build has (and this processor runs), by name.
std::vector<std::pair<std::string, std::vector<std::string_view> (*)(std::string_view)>> tokenizers() {
  // `tok` picks a path itself, so on x86-64 it repeats one of those added below and also checks
  // the choice.
  std::vector<std::pair<std::string, std::vector<std::string_view> (*)(std::string_view)>> all = {
      {"tok", &vk::text::tok}, {"portable", &vk::text::detail::tok_portable}};
#if defined(__x86_64__)
  all.push_back({"sse2", &vk::text::detail::tok_sse2});
  // On a processor without these instructions the call would crash the test instead of failing it.
  if (vk::text::detail::avx2_available()) all.push_back({"avx2", &vk::text::detail::tok_avx2});
#endif
  return all;
}

std::vector<std::string> as_strings(const std::vector<std::string_view>& views) {
  return std::vector<std::string>(views.begin(), views.end());
}

TEST(Tok, AgreesWithTheDefinitionOnLongMixedTexts) {
  // The last three pieces are about as long as a 64-byte chunk. They make runs that cross a chunk
  // edge or fill a whole mask without a boundary, and they shift what follows to other bit
  // positions.
  const std::vector<std::string> pieces = {
      "a",
      "Z",
      "9",
      "_",
      "word",
      "longerwordsoftext",
      " ",
      "  ",
      "\t",
      "\n",
      "\r\n",
      ",",
      ".",
      "-",
      "'",
      "(",
      "\x1f",
      "\x7f",
      std::string(1, '\0'),
      "\u00e9",
      "\u00df",
      "\u65e5\u672c",
      "\U0001F600",
      "\u0301",
      "\u00a0",
      "\u3000",
      "\u200b",
      "\u2028",
      "\u03a9",
      "\u0416",
      "\u3002",
      "\u00bd",
      "\u203f",
      "\ue000",
      std::string(70, 'x'),
      std::string(64, ' '),
      std::string(63, '.'),
  };
  // A fixed seed gives the same 400 texts in every run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short cycles, so the lowest eight are dropped.
    return seed >> 8;
  };
  for (int round = 0; round < 400; ++round) {
    std::string text;
    // Targets run from 0 to 599 bytes, so some texts never fill a chunk and others span several.
    // The last piece may carry a text past its target.
    size_t target = next() % 600;
    while (text.size() < target) text += pieces[next() % pieces.size()];
    std::vector<std::string> expected = reference_tokens(text);
    for (const auto& [name, tokenizer] : tokenizers())
      ASSERT_EQ(as_strings(tokenizer(text)), expected) << name << " on " << testing::PrintToString(text);
  }
}

TEST(Tok, DenseAndLongTexts) {
  std::string dense;
  // The 10,000 bytes start with room for 10000 / 2 + 72 = 5072 views, so the collector has to grow
  // halfway and keep those already written.
  for (int i = 0; i < 5000; ++i) dense += "a,";  // one byte per token
  std::string words;                             // long enough for the huge-page advice on the result
  // 60,000 copies of 18 bytes make 1,080,000 bytes, past the 256 KiB from which views are gathered
  // in batches of 1024, so this also covers the flushes between batches. The x ending one copy
  // joins the word that starts the next.
  for (int i = 0; i < 60000; ++i) words += "word\u00e9 \u65e5\u672c\u3002 x";
  for (const auto& [name, tokenizer] : tokenizers()) {
    auto d = tokenizer(dense);
    ASSERT_EQ(d.size(), 10000u) << name;
    EXPECT_EQ(d.front(), "a");
    EXPECT_EQ(d.back(), ",");
    EXPECT_EQ(as_strings(tokenizer(words)), reference_tokens(words)) << name;
  }
}

TEST(Tok, InvalidUtf8NamesTheByte) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The byte named is the first of the ill-formed sequence, not the one where decoding gave up. In
  // the last row 70 spaces and a two-byte character put it at 72, just after the masks hand over
  // to the decoder.
  const Case cases[] = {
      {"abc\xff", "invalid UTF-8 at byte 3"},
      {"hello, world \xc3", "invalid UTF-8 at byte 13"},  // truncated sequence at the end
      {"\xc3\xa9\xe2\x82", "invalid UTF-8 at byte 2"},
      {"ab\xed\xa0\x80", "invalid UTF-8 at byte 2"},      // surrogate
      {"\xc0\xaf", "invalid UTF-8 at byte 0"},            // overlong
      {"x\x80", "invalid UTF-8 at byte 1"},               // stray continuation
      {"  \xf4\x90\x80\x80", "invalid UTF-8 at byte 2"},  // above U+10FFFF
      {std::string(100, 'a') + "\xff", "invalid UTF-8 at byte 100"},
      {std::string(70, ' ') + "\xc3\xa9\xc3" + std::string(70, 'b'), "invalid UTF-8 at byte 72"},
  };
  for (const Case& c : cases) {
    try {
      tok(c.text);
      // Reached only when `tok` returns normally, so accepting the text counts as a failure.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const vk::InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
