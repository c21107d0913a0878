/*
 * Packs varied byte strings into tile-symbol files and requires the decoder to give back exactly
 * the same bytes, so encoder and decoder are checked against each other. Helpers build the inputs
 * from fixed seeds, and the fixture sends them through a temporary file, comparing header fields,
 * output bytes and the log. Other tests call the byte-pair encoder directly to look at its
 * codebook and tile ids, and the last one covers arguments that must be refused.
 */
#include "vk/tsk/encoder.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/testing/tsk/tiny_png.h"
#include "vk/tsk/decoder.h"
#include "vk/tsk/encoder_detail.h"

namespace vk::tsk {
namespace {

namespace stdfs = std::filesystem;

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// Twenty thousand draws from nine words give pair merging much to gain. The bytes \x01 and \x02 at
// the end occur nowhere else, which the escape test relies on.
std::string sample_text() {
  std::string text;
  const char* words[] = {"tile ", "symbol ", "the ", "codebook ", "of ", "a ", "pack\n", "figure, ", "decoded "};
  std::mt19937 gen(7);
  for (int i = 0; i < 20000; ++i) text += words[gen() % 9];
  text += "\x01\x02 rare bytes \xf0\x9f\x98\x80";
  return text;
}

EncodeOptions opts(int language, std::optional<std::string> key = std::nullopt, int grid_cols = 64) {
  EncodeOptions o;
  o.language = language;
  o.passphrase = std::move(key);
  o.grid_cols = grid_cols;
  return o;
}

struct Inputs {
  std::string name;
  std::string bytes;
};

std::vector<Inputs> inputs() {
  std::string all256;
  // The counter is an int because an 8-bit one would wrap before 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) all256 += static_cast<char>(b);
  std::vector<Inputs> v = {
      {"empty", ""},
      {"one byte", "Q"},
      {"all 256 byte values", all256},
      {"all 256 three times", all256 + all256 + all256},
      {"text", sample_text()},
      {"one run", std::string(100000, 'a')},
      {"random", random_bytes(70000, 3)},
      {"png", tsk_test::tiny_png(64, 48, 9)},
  };
  // A PNG of the system, when there is one.
  const stdfs::path system_png = "/usr/share/doc/python3-pip/html/topics/deps.png";
  if (stdfs::exists(system_png)) v.push_back({"system png", fs::read_file(system_png)});
  return v;
}

class TskRoundTrip : public ::testing::Test {
 protected:
  // Encodes, writes, decodes and returns the decode's log; the output must equal `source`.
  std::string round_trip(const std::string& source, const EncodeOptions& options, int expected_language) {
    const stdfs::path tsk = dir_.path() / "x.tsk";
    const stdfs::path out = dir_.path() / "x.out";
    fs::write_file(tsk, encode_tsk_bytes(source, "source.bin", options));
    TsDocument doc = read_tsk(tsk);
    EXPECT_EQ(doc.language_id, expected_language);
    EXPECT_EQ(doc.orig_filename, "source.bin");
    EXPECT_EQ(doc.grid_cols, options.grid_cols);
    std::ostringstream log;
    // A digest mismatch does not make decode throw, so the log is searched for the success line
    // too.
    decode(tsk, out, options.passphrase, log);
    EXPECT_EQ(fs::read_file(out), source);
    EXPECT_NE(log.str().find("SHA-256 match -- perfect reconstruction"), std::string::npos) << log.str();
    return log.str();
  }
  fs::TempDir dir_{"tsk_encoder_test_"};
};

TEST_F(TskRoundTrip, EveryInputInBothPlainLanguages) {
  for (const Inputs& in : inputs()) {
    SCOPED_TRACE(in.name);
    round_trip(in.bytes, opts(2), LANG_2);
    // 17 columns instead of the default 64 shows that the grid width really travels through the
    // header.
    round_trip(in.bytes, opts(1, std::nullopt, 17), LANG_1);
  }
}

TEST_F(TskRoundTrip, EncryptedVariantsUnderAFreshSalt) {
  const std::string png = tsk_test::tiny_png(20, 20, 4);
  const std::string text = sample_text();
  round_trip(png, opts(2, "open sesame"), LANG_2E);
  round_trip(text, opts(1, "open sesame"), LANG_1E);

  // With the same bytes and passphrase, only a new salt can change the permutation and so the
  // stored tile ids.
  const TsDocument a = parse_tsk(encode_tsk_bytes(png, "p.png", opts(2, "k")), "a");
  const TsDocument b = parse_tsk(encode_tsk_bytes(png, "p.png", opts(2, "k")), "b");
  ASSERT_TRUE(a.salt && b.salt);
  EXPECT_NE(*a.salt, *b.salt);
  EXPECT_NE(a.tile_ids, b.tile_ids);
}

TEST_F(TskRoundTrip, Language1CompressesTextAndEscapesRareBytes) {
  const std::string text = sample_text();
  // 65504 entries starting at id 32 end at 65535, the largest id a 16-bit tile can hold.
  const detail::Lang1Encoding enc = detail::encode_lang1(text, 65504);
  EXPECT_EQ(enc.escape_slots, 32u);
  // The nine words average 51 / 9 bytes, so the text has about 113,000 bytes and the limit is near
  // 37,800 tiles, under two per word.
  EXPECT_LT(enc.tile_ids.size(), text.size() / 3);  // merged words, not one tile per byte
  for (const auto& [id, seq] : enc.codebook) {
    EXPECT_GE(id, 32u);
    EXPECT_LE(seq.size(), 0xFFFFu);
  }
  // The bytes seen once (\x01, \x02) are escaped: a high nibble 0, then low 16 + 1 and 16 + 2.
  const std::vector<uint16_t> escaped_01{0, 17}, escaped_02{0, 18};
  auto contains = [&](const std::vector<uint16_t>& run) {
    return std::search(enc.tile_ids.begin(), enc.tile_ids.end(), run.begin(), run.end()) != enc.tile_ids.end();
  };
  EXPECT_TRUE(contains(escaped_01));
  EXPECT_TRUE(contains(escaped_02));
}

TEST_F(TskRoundTrip, CodebookBoundIsKept) {
  const std::string text = sample_text();
  for (size_t bound : {0u, 1u, 5u, 40u, 300u}) {
    const detail::Lang1Encoding enc = detail::encode_lang1(text, bound);
    EXPECT_LE(enc.codebook.size(), bound);
    // A bound of 0 must leave the codebook empty, and rbegin() may not be dereferenced then. With
    // a bound of 5 the ids may run from 32 to 36.
    if (!enc.codebook.empty()) {
      EXPECT_LT(enc.codebook.rbegin()->first, 32 + bound);
    }
  }
  // Encrypted language 1 stays below the 12288 ids of its permutation.
  const std::string varied = random_bytes(200000, 5) + text + text;
  const detail::Lang1Encoding enc = detail::encode_lang1(varied, 12288 - 32);
  ASSERT_FALSE(enc.codebook.empty());
  EXPECT_LT(enc.codebook.rbegin()->first, 12288u);
}

TEST(TskEncoder, RefusesWhatItCannotWrite) {
  EXPECT_THROW(encode_tsk_bytes("x", "x", opts(3)), InvalidArgument);
  EXPECT_THROW(encode_tsk_bytes("x", "x", opts(2, "")), InvalidArgument);
  // The column count is a 16-bit header field, so 70000 does not fit. The next case fails because
  // \xff is not valid UTF-8.
  EXPECT_THROW(encode_tsk_bytes("x", "x", opts(2, std::nullopt, 70000)), InvalidArgument);
  EXPECT_THROW(encode_tsk_bytes("x", "\xff.bin", opts(2)), InvalidArgument);
}

}  // namespace
}  // namespace vk::tsk
