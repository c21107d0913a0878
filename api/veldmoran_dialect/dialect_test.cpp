/*
 * Exercises the dialect through its public calls: the form of the ids, the round trip from encode
 * to reveal, query matching, sealing, and the packed id lists. Most tests share four Dialects that
 * differ in one input at a time, which separates what the same secrets must agree on from what
 * other secrets must not. Damaged or incomplete input is then checked for the exact kind of error.
 */
#include "vk/dialect/dialect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "vk/errors.h"

namespace vk::dialect {
namespace {

// An empty needle is found in any non-empty hay, so an empty query has to be checked with empty()
// instead.
bool contains_run(const std::vector<std::string>& hay, const std::vector<std::string>& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

class DialectTest : public ::testing::Test {
 protected:
  // Each construction runs the full PBKDF2 iteration count, so the four instances are built once
  // for the whole suite. Tests can share them because the calls made on them are const.
  static void SetUpTestSuite() {
    mine_ = new Dialect("correct horse", std::string(16, 's'));
    mine_again_ = new Dialect("correct horse", std::string(16, 's'));
    other_salt_ = new Dialect("correct horse", std::string(16, 't'));
    other_passphrase_ = new Dialect("correct horsf", std::string(16, 's'));
  }
  static void TearDownTestSuite() {
    for (Dialect* d : {mine_, mine_again_, other_salt_, other_passphrase_}) delete d;
  }
  static inline Dialect* mine_ = nullptr;
  static inline Dialect* mine_again_ = nullptr;
  static inline Dialect* other_salt_ = nullptr;
  static inline Dialect* other_passphrase_ = nullptr;
};

TEST_F(DialectTest, IdsHaveTheirFixedHexForms) {
  EXPECT_TRUE(std::regex_match(mine_->tid("word"), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(mine_->doc_id("notes"), std::regex("[0-9a-f]{24}")));
  EXPECT_NE(mine_->doc_id("notes"), mine_->doc_id("notes#0"));
  EXPECT_EQ(mine_->doc_id("notes"), mine_->doc_id("notes"));
  EXPECT_EQ(mine_->salt(), std::string(16, 's'));
}

TEST_F(DialectTest, EmptyTextEncodesToNothing) {
  EncodedText e = mine_->encode("");
  EXPECT_TRUE(e.seq.empty());
  EXPECT_TRUE(e.dict.empty());
  EXPECT_EQ(vk::json::dump(to_json(e)), R"({"seq": [], "dict": {}})");
}

TEST_F(DialectTest, RepeatedTokensShareOneIdAndOneSealedSurface) {
  EncodedText e = mine_->encode("same same");
  // The three tokens are the word, the blank and the word again.
  ASSERT_EQ(e.seq.size(), 3u);
  EXPECT_EQ(e.seq[0], e.seq[2]);
  EXPECT_NE(e.seq[0], e.seq[1]);
  EXPECT_EQ(e.dict.size(), 2u);
  vk::json::Json j = to_json(e);
  // The map in `e` has no order of its own, so this holds only because to_json follows seq.
  EXPECT_EQ(j["dict"].begin().key(), e.seq[0]) << "dict follows first occurrence";
}

TEST_F(DialectTest, RevealGivesEveryTextBackExactly) {
  // The samples mix blank runs, CRLF, combining marks, unusual spaces and characters outside the
  // BMP. Splitting must lose none of them, since reveal has nothing but the tokens to rebuild
  // from.
  const std::string texts[] = {
      "plain words",
      "  leading and trailing  \n",
      "tabs\tand\r\nCRLF\n\n\nblank lines",
      "Hello,  wörld—42_x! co-op U.S. law's 3½",
      "e\u0301 combining, NBSP\u00a0here, ZWSP\u200bthere",
      "数据库 😀 emoji beyond the BMP",
      "!!!???...",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EncodedText e = mine_->encode(text);
    EXPECT_EQ(mine_->reveal(e.seq, e.dict), text);
    // Stored text can be found only if query_seq gives the same ids as encode for the same text.
    EXPECT_EQ(mine_->query_seq(text), e.seq);
  }
}

TEST_F(DialectTest, QueriesMatchOnlyTheSameTokens) {
  auto stored = mine_->encode("Alpha beta  gamma delta").seq;
  EXPECT_TRUE(contains_run(stored, mine_->query_seq("beta  gamma")));
  // A run of blanks is one token, so two blanks and one blank have different ids and the run of
  // three ids breaks in its middle.
  EXPECT_FALSE(contains_run(stored, mine_->query_seq("beta gamma"))) << "two blanks do not match one";
  EXPECT_FALSE(contains_run(stored, mine_->query_seq("alpha"))) << "case is kept";
  EXPECT_FALSE(contains_run(stored, mine_->query_seq("elt"))) << "part of a word matches nothing";
  EXPECT_TRUE(mine_->query_seq("").empty());
}

TEST_F(DialectTest, SamePassphraseAndSaltReadEachOther) {
  EncodedText e = mine_->encode("shared secret text");
  EXPECT_EQ(mine_again_->encode("shared secret text").seq, e.seq);
  EXPECT_EQ(mine_again_->doc_id("notes"), mine_->doc_id("notes"));
  EXPECT_EQ(mine_again_->reveal(e.seq, e.dict), "shared secret text");
}

TEST_F(DialectTest, AnotherSaltOrPassphraseSharesNothing) {
  EncodedText e = mine_->encode("shared secret text");
  for (Dialect* stranger : {other_salt_, other_passphrase_}) {
    EXPECT_NE(stranger->tid("shared"), mine_->tid("shared"));
    EXPECT_NE(stranger->doc_id("notes"), mine_->doc_id("notes"));
    // Whichever entry begin() gives will do, because another surface key must fail on all of them.
    EXPECT_THROW(stranger->open(e.dict.begin()->second), vk::AuthenticationError);
  }
}

TEST_F(DialectTest, SealingTwiceGivesTwoTextsThatBothOpen) {
  std::string a = mine_->seal("Meeting (1/3)");
  std::string b = mine_->seal_blob("Meeting (1/3)");
  EXPECT_NE(a, b);
  EXPECT_EQ(mine_->open(a), "Meeting (1/3)");
  EXPECT_EQ(mine_->open_blob(b), "Meeting (1/3)");
  // 12 bytes of nonce and 16 of tag remain when the text is empty.
  EXPECT_EQ(base64_decode(mine_->seal("")).size(), 28u);
  EXPECT_EQ(mine_->open(mine_->seal("")), "");
}

TEST_F(DialectTest, OpenRefusesBadBlobs) {
  std::string good = mine_->seal("payload");
  std::string raw = base64_decode(good);

  EXPECT_THROW(mine_->open("not base64 at all!"), DecodeError);  // 14 alphabet chars: bad padding
  // 27 bytes is one short of the smallest valid blob, so the length check refuses it.
  EXPECT_THROW(mine_->open(base64_encode(raw.substr(0, 27))), vk::AuthenticationError);
  // "payload" makes raw 35 bytes long: nonce at 0 to 11, ciphertext at 12 to 18, tag at 19 to 34.
  // One flipped bit in any of the three must be noticed.
  for (size_t at : {size_t{0}, size_t{12}, raw.size() - 1}) {  // nonce, ciphertext, tag
    std::string altered = raw;
    altered[at] = static_cast<char>(altered[at] ^ 1);
    EXPECT_THROW(mine_->open(base64_encode(altered)), vk::AuthenticationError) << "byte " << at;
  }
  std::string wrapped = good.substr(0, 10) + "\r\n" + good.substr(10);
  EXPECT_EQ(mine_->open(wrapped), "payload") << "line breaks are skipped";
}

TEST_F(DialectTest, RevealNamesAMissingTokenId) {
  EncodedText e = mine_->encode("one two");
  SealedMap partial = e.dict;
  // seq holds "one", the blank and "two", so index 2 removes the surface of "two" and reveal fails
  // only after opening the first two.
  partial.erase(e.seq[2]);
  // Caught by hand because the test also reads the exception's key.
  try {
    mine_->reveal(e.seq, partial);
    FAIL() << "reveal succeeded without a sealed surface";
  } catch (const vk::KeyMissing& missing) {
    EXPECT_EQ(missing.key, e.seq[2]);
  }
}

TEST(DialectConstruction, RefusesAnEmptyPassphrase) {
  try {
    Dialect d("", "salt");
    FAIL();
  } catch (const vk::InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "a memory passphrase is required");
  }
}

TEST(DialectConstruction, NewSaltsAreFreshSixteenBytes) {
  std::string a = Dialect::new_salt(), b = Dialect::new_salt();
  EXPECT_EQ(a.size(), SALT_SIZE);
  EXPECT_NE(a, b);
}

TEST(PackedSequences, RoundTripInLowercase) {
  // The first id is in uppercase to show that packing accepts it and unpacking gives lowercase
  // back.
  std::vector<std::string> seq = {"00112233445566778899AABBCCDDEEFF", "ffeeddccbbaa99887766554433221100"};
  std::string packed = pack_seq(seq);
  // Two ids make 32 bytes, and Base64 writes those as 11 groups of four characters.
  EXPECT_EQ(packed.size(), 44u);
  EXPECT_EQ(base64_decode(packed).size(), 32u);
  EXPECT_EQ(unpack_seq(packed),
            (std::vector<std::string>{"00112233445566778899aabbccddeeff", "ffeeddccbbaa99887766554433221100"}));
  EXPECT_EQ(pack_seq({}), "");
  EXPECT_TRUE(unpack_seq("").empty());
}

TEST(PackedSequences, ShortLastPieceAndBadIds) {
  // 18 bytes unpack to one full id and a 4-digit rest.
  EXPECT_EQ(unpack_seq(base64_encode(std::string(16, '\x01') + "\xab\xcd")),
            (std::vector<std::string>{"01010101010101010101010101010101", "abcd"}));
  EXPECT_THROW(pack_seq({"abc"}), vk::InvalidArgument);
  // This id has the right length of 32, so it passes the size check and fails on the digit "z".
  EXPECT_THROW(pack_seq({"zz112233445566778899aabbccddeeff"}), vk::InvalidArgument);
}

}  // namespace
}  // namespace vk::dialect
