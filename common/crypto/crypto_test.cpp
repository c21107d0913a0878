/*
 * Checks the crypto wrappers against published test vectors and against their own rules for sizes,
 * empty input and altered data. Binary results are compared as hex through to_hex, and binary
 * inputs are built with unhex. The AES-GCM tests combine fixed vectors, which pin the output
 * layout, with round trips, which show that opening undoes sealing and rejects changes.
 */
#include "vk/crypto.h"

#include <gtest/gtest.h>

#include "vk/errors.h"

namespace {

using vk::crypto::as_chars;
using vk::crypto::to_hex;

// Turns each pair of digits into one byte, so "0b" becomes 11; an odd last digit is ignored.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Sha256, KnownDigestsAndIncrementalEqualsOneShot) {
  EXPECT_EQ(to_hex(vk::crypto::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(vk::crypto::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  vk::crypto::Sha256 h;
  // Split unevenly so that the digest has to carry a partial block from one call to the next.
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finish(), vk::crypto::sha256("abc"));
}

TEST(Hmac, Rfc4231Case2) {
  EXPECT_EQ(to_hex(vk::crypto::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Pbkdf2, Rfc7914Vectors) {
  // 64 bytes need two 32-byte blocks, so the block counter is covered as well as the first block.
  EXPECT_EQ(to_hex(vk::crypto::pbkdf2_sha256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_THROW(vk::crypto::pbkdf2_sha256("p", "s", 0, 32), vk::InvalidArgument);
}

TEST(Hkdf, Rfc5869Cases1And3) {
  std::string ikm = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  // 42 bytes take one full 32-byte block and 10 bytes of a second, which covers cutting the last
  // block short.
  EXPECT_EQ(
      to_hex(vk::crypto::hkdf_sha256(ikm, unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
      "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(to_hex(vk::crypto::hkdf_sha256(ikm, "", "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // Empty views without storage behind them are empty inputs too.
  EXPECT_EQ(vk::crypto::hkdf_sha256(ikm, std::string_view{}, std::string_view{}, 42),
            vk::crypto::hkdf_sha256(ikm, "", "", 42));
}

TEST(AesGcm, SealOpenRoundTripAndTamperingFails) {
  std::string key(32, 'k'), nonce(12, 'n');
  // The sizes cover no ciphertext at all, less than one cipher block, and many blocks of zero
  // bytes, which must not be taken for string ends.
  for (std::string text : {std::string(), std::string("x"), std::string(1000, '\0')}) {
    auto sealed = vk::crypto::aes256gcm_seal(key, nonce, text);
    ASSERT_EQ(sealed.size(), text.size() + 16);
    EXPECT_EQ(std::string(as_chars(vk::crypto::aes256gcm_open(key, nonce, as_chars(sealed)))), text);
    // With empty text byte 0 belongs to the tag, otherwise to the ciphertext, so the loop alters
    // both kinds.
    sealed[0] ^= 1;
    EXPECT_THROW(vk::crypto::aes256gcm_open(key, nonce, as_chars(sealed)), vk::AuthenticationError);
  }
  auto sealed = vk::crypto::aes256gcm_seal(key, nonce, "secret");
  EXPECT_THROW(vk::crypto::aes256gcm_open(std::string(32, 'j'), nonce, as_chars(sealed)), vk::AuthenticationError);
  // Five bytes cannot hold a tag, which counts as failed authentication; a key of the wrong size
  // is an argument error instead.
  EXPECT_THROW(vk::crypto::aes256gcm_open(key, nonce, "short"), vk::AuthenticationError);
  EXPECT_THROW(vk::crypto::aes256gcm_seal("short key", nonce, "x"), vk::InvalidArgument);
}

TEST(AesGcm, NistGcmTestCase13And14) {
  // 256-bit zero key, 96-bit zero IV: empty plaintext and one zero block.
  std::string key(32, '\0'), nonce(12, '\0');
  // With no plaintext the output is the tag alone; the next vector is 16 bytes of ciphertext and
  // then 16 of tag.
  EXPECT_EQ(to_hex(vk::crypto::aes256gcm_seal(key, nonce, "")), "530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_EQ(to_hex(vk::crypto::aes256gcm_seal(key, nonce, std::string(16, '\0'))),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(Random, GivesRequestedLengthAndDiffers) {
  EXPECT_TRUE(vk::crypto::random_bytes(0).empty());
  auto a = vk::crypto::random_bytes(32), b = vk::crypto::random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two independent 32-byte draws match with probability 2^-256, so a failure here points to a
  // broken source.
  EXPECT_NE(a, b);
}

}  // namespace

TEST(ConstantTimeEqual, EqualOnlyForTheSameBytes) {
  EXPECT_TRUE(vk::crypto::equal_in_constant_time("s3cret-token", "s3cret-token"));
  EXPECT_TRUE(vk::crypto::equal_in_constant_time("", ""));
  const std::string nul(1, '\0');
  // Near misses: a changed last character, one missing, one added, nothing at all, and a single
  // zero byte.
  for (const std::string& other :
       {std::string("s3cret-tokeN"), std::string("s3cret-toke"), std::string("s3cret-token "), std::string(), nul}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(vk::crypto::equal_in_constant_time("s3cret-token", other));
  }
  // The explicit length keeps the bytes after the embedded zero; a comparison that stopped there
  // would call these equal.
  EXPECT_FALSE(vk::crypto::equal_in_constant_time(std::string("a\0b", 3), std::string("a\0c", 3)));
}
