/*
 * Pins down where chunk_text cuts and what it repeats. Small ASCII texts are compared with
 * hand-written spans, the default sizes are tried at their exact limit, and a mixed multi-byte
 * text is put together again from its chunks. The last test covers the refused arguments.
 */
#include "vk/dialect/chunk.h"

#include <gtest/gtest.h>

#include "vk/errors.h"
#include "vk/text.h"

namespace vk::dialect {
namespace {

// A text of `n` distinct-looking ASCII characters, with line feeds where asked.
std::string letters(size_t n, std::initializer_list<size_t> line_feeds = {}) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  for (size_t p : line_feeds) s[p] = '\n';
  return s;
}

// Each range is half-open, [a, b). Offsets here are bytes, which equal code points only because
// letters() gives ASCII.
std::vector<std::string> spans(const std::string& text, std::vector<std::pair<size_t, size_t>> ranges) {
  std::vector<std::string> out;
  for (auto [a, b] : ranges) out.push_back(text.substr(a, b - a));
  return out;
}

TEST(ChunkText, SmallCutsFollowLineFeedsPastTheMiddle) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<size_t, size_t>> expected;
  };
  // Expected spans for max_chars 10 and overlap 2. With a line feed at 6 the first cut falls at 7,
  // so the second chunk takes new characters 7 to 17 and starts at 5. A line feed at 5 is not past
  // the middle and changes nothing.
  const Case cases[] = {
      {"no line feed", letters(25), {{0, 10}, {8, 20}, {18, 25}}},
      {"line feed past the middle", letters(25, {6}), {{0, 7}, {5, 17}, {15, 25}}},
      {"line feed at the middle is ignored", letters(25, {5}), {{0, 10}, {8, 20}, {18, 25}}},
      {"the last line feed of the stretch wins", letters(25, {6, 8}), {{0, 9}, {7, 19}, {17, 25}}},
      {"exactly max_chars", letters(10), {{0, 10}}},
      {"one more than max_chars", letters(11), {{0, 10}, {8, 11}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chunk_text(c.text, 10, 2), spans(c.text, c.expected));
  }
}

TEST(ChunkText, DefaultsKeepTwentyThousandCharactersWhole) {
  EXPECT_EQ(chunk_text(""), std::vector<std::string>{""});
  std::string exact = letters(20000);
  EXPECT_EQ(chunk_text(exact), std::vector<std::string>{exact});
  std::string longer = letters(20001);
  auto chunks = chunk_text(longer);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], longer.substr(0, 20000));
  // The new part begins at 20000 and the overlap reaches back 500, so the second chunk is 500
  // repeated characters and one new one.
  EXPECT_EQ(chunks[1], longer.substr(19500));
  EXPECT_EQ(chunks[1].size(), 501u);
}

TEST(ChunkText, CountsCodePointsAndIsLossless) {
  // Multi-byte characters, carriage returns and line feeds at varied places.
  std::string text;
  for (int i = 0; i < 400; ++i) text += (i % 7 == 0) ? "ü\r\n" : (i % 5 == 0 ? "数 " : "ab😀");
  const int64_t max_chars = 50, overlap = 12;
  auto chunks = chunk_text(text, max_chars, overlap);
  ASSERT_GT(chunks.size(), 3u);
  std::string rebuilt = chunks[0];
  EXPECT_LE(static_cast<int64_t>(text::code_point_count(chunks[0])), max_chars);
  // max_chars limits only the new part, so a later chunk may hold up to 62 code points. Dropping
  // its first 12 leaves just the new part, and joining those parts must give the text back.
  for (size_t k = 1; k < chunks.size(); ++k) {
    std::u32string cps = text::to_utf32(chunks[k]);
    EXPECT_LE(static_cast<int64_t>(cps.size()), max_chars + overlap);
    rebuilt += text::to_utf8(std::u32string_view(cps).substr(overlap));
  }
  EXPECT_EQ(rebuilt, text);
}

TEST(ChunkText, RefusesSizesItCannotHonour) {
  // {10, 6} exceeds the limit of 5, and {1, 1} fails because 1 / 2 rounds down to 0.
  const std::pair<int64_t, int64_t> bad[] = {{0, 0}, {-5, 0}, {10, -1}, {10, 6}, {1, 1}};
  for (auto [max_chars, overlap] : bad) {
    EXPECT_THROW(chunk_text("some text", max_chars, overlap), vk::InvalidArgument) << max_chars << "/" << overlap;
  }
  EXPECT_NO_THROW(chunk_text("some text", 10, 5));
  EXPECT_NO_THROW(chunk_text("some text", 1, 0));
  // The text is shorter than a chunk, yet it is refused because the conversion to UTF-32 comes
  // before the early return.
  EXPECT_THROW(chunk_text("\xff invalid", 10, 2), vk::InvalidArgument);
}

}  // namespace
}  // namespace vk::dialect
