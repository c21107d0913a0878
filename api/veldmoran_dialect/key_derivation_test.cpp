// The key schedule, ids and sealing format checked against RFC 5869's vectors and
// against a second implementation written directly on OpenSSL.
#include <gtest/gtest.h>

#include "vk/crypto.h"
#include "vk/dialect/dialect.h"
#include "vk/testing/dialect/reference_dialect.h"

namespace vk::dialect {
namespace {

// The counter is an int so that a range ending at 0xff can finish; an 8-bit counter would wrap to
// 0 and never pass the end.
std::string bytes_from(int first, int last_inclusive) {
  std::string s;
  for (int b = first; b <= last_inclusive; ++b) s += static_cast<char>(b);
  return s;
}

// Inputs are raw bytes and may contain zeros, hence std::string; the expected output is lowercase
// hex.
struct HkdfVector {
  const char* name;
  std::string ikm, salt, info;
  size_t length;
  const char* okm_hex;
};

TEST(KeyDerivation, HkdfMatchesRfc5869Sha256Vectors) {
  // One SHA-256 block gives 32 bytes, so 42 bytes need two expansion rounds and 82 need three. The
  // dialect's own keys take just one, which makes these vectors the check on chaining and
  // trimming.
  const HkdfVector vectors[] = {
      {"test case 1", std::string(22, '\x0b'), bytes_from(0x00, 0x0c), bytes_from(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"test case 2", bytes_from(0x00, 0x4f), bytes_from(0x60, 0xaf), bytes_from(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"test case 3 (no salt, no info)", std::string(22, '\x0b'), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(crypto::to_hex(crypto::hkdf_sha256(v.ikm, v.salt, v.info, v.length)), v.okm_hex);
    // The reference is held to the same vectors, so its agreement with the library in the later
    // tests carries weight.
    std::string ref = testing::hkdf(v.ikm, v.salt, v.info, v.length);
    EXPECT_EQ(testing::hex(reinterpret_cast<const unsigned char*>(ref.data()), ref.size()), v.okm_hex);
  }
}

// Derives keys from one passphrase and salt in both implementations, once per suite. The
// passphrase has multi-byte characters, so both sides must hash its UTF-8 bytes unchanged.
class AgainstReference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dialect_ = new Dialect(kPassphrase, kSalt);
    keys_ = new testing::ReferenceKeys(testing::reference_keys(kPassphrase, kSalt));
  }
  static void TearDownTestSuite() {
    delete dialect_;
    delete keys_;
  }
  static constexpr const char* kPassphrase = "pässphrase with ünïcode";
  static inline const std::string kSalt = bytes_from(0x10, 0x1f);
  static inline Dialect* dialect_ = nullptr;
  static inline testing::ReferenceKeys* keys_ = nullptr;
};

TEST_F(AgainstReference, TokenAndStorageIdsAgree) {
  // Surfaces go in whole here, so blanks, a lone dash and the empty string each get an id of their
  // own.
  for (std::string surface : {"Hello", " ", "\n\t ", "wörld", "—", "42_x", "", "数据"}) {
    SCOPED_TRACE(surface);
    EXPECT_EQ(dialect_->tid(surface), testing::reference_tid(*keys_, surface));
  }
  for (std::string id : {"notes", "notes#0", "notes#12", "", "ïd/with?odd#chars"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(dialect_->doc_id(id), testing::reference_doc_id(*keys_, id));
  }
  auto seq = dialect_->encode("Hello,  wörld").seq;
  // The tokens are "Hello", the comma, the two blanks as one run, and "wörld".
  ASSERT_EQ(seq.size(), 4u);
  EXPECT_EQ(seq[1], testing::reference_tid(*keys_, ","));
  EXPECT_EQ(seq[2], testing::reference_tid(*keys_, "  "));
}

TEST_F(AgainstReference, SealedTextIsNonceCiphertextTagUnderTheSurfaceKey) {
  std::string raw = base64_decode(dialect_->seal("surface ✓"));
  // The check mark takes three bytes in UTF-8, so the text is 11 bytes and the blob 39.
  EXPECT_EQ(raw.size(), std::string("surface ✓").size() + 28);
  EXPECT_EQ(testing::reference_open(*keys_, raw), "surface ✓");

  // The other direction: open takes the nonce from the blob's first 12 bytes, so a blob sealed
  // elsewhere with a chosen nonce must open too.
  std::string theirs = testing::reference_seal(*keys_, std::string(12, '\x07'), "from the other side");
  EXPECT_EQ(dialect_->open(base64_encode(theirs)), "from the other side");
}

TEST_F(AgainstReference, OpeningBytesThatAreNotUtf8IsADecodeError) {
  // seal checks that its text is UTF-8, so the reference has to make this blob. Its tag is valid,
  // which leaves the UTF-8 check after decryption as the reason for the error.
  std::string sealed = testing::reference_seal(*keys_, std::string(12, '\x01'), "\xff\xfe not text");
  EXPECT_THROW(dialect_->open(base64_encode(sealed)), DecodeError);
}

}  // namespace
}  // namespace vk::dialect
