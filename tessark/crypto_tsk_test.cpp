/*
 * Checks the key derivation from the bottom up, since a wrong byte in a lower layer changes the
 * tables built on it. PBKDF2 is held against published vectors and OpenSSL, the key stream and the
 * rejection rule against values worked out by hand, and the finished tables against a separate
 * reference implementation. The last tests cover inverting and applying a table, with the inputs
 * that must be refused, and the salt. The tests share no state and can run in any order.
 */
#include "vk/tsk/crypto_tsk.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <numeric>
#include <set>

#include "vk/crypto.h"
#include "vk/errors.h"
#include "vk/testing/tsk/tsk_hand_writer.h"

namespace vk::tsk {
namespace {

std::string hex(const std::string& s) { return crypto::to_hex(s); }

// Computes the whole output in one library call, with none of the splitting into blocks, lanes and
// threads that is under test.
std::string openssl_pbkdf2(const std::string& pw, const std::string& salt, unsigned iter, size_t len) {
  std::string out(len, '\0');
  PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), static_cast<int>(iter), EVP_sha256(), static_cast<int>(len),
                    reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

TEST(TskPbkdf2, PublishedVectors) {
  // RFC 7914, section 11.
  struct Case {
    std::string password, salt;
    unsigned iterations;
    std::string expected;
  } cases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const Case& c : cases) {
    // 64 bytes are two blocks, so three threads are cut to the number of jobs, and 0 takes the
    // hardware count. The result must not depend on either.
    for (unsigned threads : {1u, 3u, 0u}) {
      EXPECT_EQ(hex(pbkdf2_sha256_parallel(c.password, c.salt, c.iterations, 64, threads)), c.expected)
          << c.password << " threads " << threads;
    }
    // The public function asks for the lanes, so the scalar kernel has to be named to be tested on
    // a CPU that has them.
    EXPECT_EQ(hex(detail::pbkdf2_sha256_blocks(c.password, c.salt, c.iterations, 64, 0, detail::Pbkdf2Kernel::Scalar)),
              c.expected);
  }
}

TEST(TskPbkdf2, AgreesWithOneOpenSslCall) {
  const std::string long_password(100, 'p');  // longer than an HMAC block: hashed first
  // Lengths 1, 31, 32 and 33 sit around the 32-byte block edge, and 24576 bytes fill 96 groups
  // exactly. The last case is 421 bytes, or 14 blocks: its second group uses six lanes of eight
  // and its final block is cut to 5 bytes.
  struct Case {
    std::string password, salt;
    unsigned iterations;
    size_t length;
  } cases[] = {
      {"pw", "salt", 2, 1},
      {"pw", "salt", 3, 31},
      {"pw", "salt", 3, 32},
      {"pw", "salt", 3, 33},
      {"", "", 5, 100},
      {long_password, "s", 4, 64},
      {std::string(64, 'k'), std::string(200, 's'), 7, 96},
      {"x", std::string(16, '\0'), 2, 24576},
      {"lanes", "and a remainder", 300, 32 * 13 + 5},
  };
  for (const Case& c : cases) {
    const std::string expected = hex(openssl_pbkdf2(c.password, c.salt, c.iterations, c.length));
    // Without the vector kernel, Lanes falls back to Scalar and both rounds take the same path.
    for (auto kernel : {detail::Pbkdf2Kernel::Lanes, detail::Pbkdf2Kernel::Scalar}) {
      EXPECT_EQ(hex(detail::pbkdf2_sha256_blocks(c.password, c.salt, c.iterations, c.length, 0, kernel)), expected)
          << c.password.size() << " " << c.length << " kernel " << static_cast<int>(kernel);
    }
  }
}

// U_1 is computed before the iteration loop, so without the refusal a count of 0 would pass for 1.
TEST(TskPbkdf2, RefusesZeroIterations) { EXPECT_THROW(pbkdf2_sha256_parallel("a", "b", 0, 32), InvalidArgument); }

TEST(TskKeyStream, ContinuesWithDigestsOfTheBlockWrittenEightTimes) {
  // Eight bytes, 01 to 08, are used up by exactly two draws, so the third must come from the first
  // hashed block.
  std::string material(8, '\0');
  for (int i = 0; i < 8; ++i) material[i] = static_cast<char>(i + 1);
  detail::KeyStream stream(material);
  EXPECT_EQ(stream.next_u32(), 0x01020304u);
  EXPECT_EQ(stream.next_u32(), 0x05060708u);
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += material;
  const std::string next = tsk_test::sha256_raw(eight);
  auto be32 = [](const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
  };
  // One digest serves eight draws of four bytes.
  for (size_t at = 0; at < 32; at += 4) EXPECT_EQ(stream.next_u32(), be32(next, at));
  // The following block hashes only the digest before it; the original material no longer takes
  // part.
  std::string eight_next;
  for (int i = 0; i < 8; ++i) eight_next += next;
  EXPECT_EQ(stream.next_u32(), be32(tsk_test::sha256_raw(eight_next), 0));

  // A draw may straddle two blocks.
  detail::KeyStream odd(std::string("\xaa\xbb", 2));
  std::string two8;
  for (int i = 0; i < 8; ++i) two8 += "\xaa\xbb";
  const std::string d = tsk_test::sha256_raw(two8);
  // The two bytes of material fill the upper half of the number and the first two digest bytes the
  // lower half.
  EXPECT_EQ(odd.next_u32(), 0xaabb0000u | (uint32_t(uint8_t(d[0])) << 8) | uint8_t(d[1]));
}

TEST(TskRejection, OnlyTheBiasedTopIsRejected) {
  // The remainder of 2^32 is 0 here, so the limit is 2^32 itself, which no 32-bit value reaches.
  for (uint32_t m : {2u, 4u, 256u, 1u << 20}) {  // powers of two never reject
    EXPECT_FALSE(detail::rejects(0xFFFFFFFFu, m));
    EXPECT_FALSE(detail::rejects(0, m));
  }
  // 2^32 % 3 is 1, so the single top value is rejected and the one below it accepted.
  EXPECT_TRUE(detail::rejects(4294967295u, 3));
  EXPECT_FALSE(detail::rejects(4294967294u, 3));
  // 2^32 mod 12288 = 4096: the top 4096 values are rejected.
  EXPECT_TRUE(detail::rejects(4294967296ull - 4096, 12288));
  EXPECT_FALSE(detail::rejects(4294967296ull - 4097, 12288));
}

TEST(TskPermutation, ShuffleOverGivenMaterialMatchesThePlainAlgorithm) {
  // Material that forces rejections for m = 3: the draws for i = 2 are 0xFFFFFFFF, then 5.
  std::string material =
      std::string("\xff\xff\xff\xff", 4) + std::string("\x00\x00\x00\x05", 4) + std::string("\x00\x00\x00\x01", 4);
  // Padding to 256 bytes, the least the real derivation supplies; this shuffle reads only the
  // first twelve.
  material.resize(256, '\x42');
  const Permutation p = detail::permutation_from_material(material, 3);
  // i = 2: v = 5, j = 5 % 3 = 2 -> no change; i = 1: v = 1, j = 1 % 2 = 1 -> no change.
  EXPECT_EQ(p, (Permutation{0, 1, 2}));
  std::string swap_first = std::string("\x00\x00\x00\x00", 4) + std::string("\x00\x00\x00\x00", 4);
  swap_first.resize(256, '\0');
  // i = 2: j = 0 -> [2,1,0]; i = 1: j = 0 -> [1,2,0].
  EXPECT_EQ(detail::permutation_from_material(swap_first, 3), (Permutation{1, 2, 0}));
}

TEST(TskPermutation, DerivedTablesAgreeWithAnIndependentImplementation) {
  // Size 1 makes no draw, 2 and 3 are the smallest real shuffles, and 256 is the table size of
  // language 2E.
  for (size_t size : {1u, 2u, 3u, 256u}) {
    SCOPED_TRACE(size);
    const Permutation p = derive_permutation(tsk_test::kKey, tsk_test::kSalt, size);
    EXPECT_EQ(p, tsk_test::reference_permutation(tsk_test::kKey, tsk_test::kSalt, size));
    if (size == 1) {
      EXPECT_EQ(p, (Permutation{0}));
    }
  }
  // 768 blocks of 200000 iterations take one OpenSSL call minutes, so the 12288-symbol
  // table of language 129 is compared at fewer iterations; the key stream and the shuffle
  // over 24576 bytes of material are the same code either way.
  EXPECT_EQ(detail::derive_permutation_with_iterations(tsk_test::kKey, tsk_test::kSalt, 12288, 2000),
            tsk_test::reference_permutation(tsk_test::kKey, tsk_test::kSalt, 12288, 2000));
}

TEST(TskPermutation, SameInputsSameTableOtherSaltOtherTable) {
  const std::string salt_a(16, 'a'), salt_b(16, 'b');
  const Permutation p = derive_permutation("pw", salt_a, 256);
  EXPECT_EQ(p, derive_permutation("pw", salt_a, 256));
  EXPECT_NE(p, derive_permutation("pw", salt_b, 256));
  // The passphrases differ only in the case of one letter.
  EXPECT_NE(p, derive_permutation("pW", salt_a, 256));
  // Comparing tables cannot show that one is a permutation; sorted, it must hold each value from 0
  // to 255 exactly once.
  std::vector<uint32_t> sorted(p.begin(), p.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<uint32_t> identity(256);
  std::iota(identity.begin(), identity.end(), 0u);
  EXPECT_EQ(sorted, identity);
}

TEST(TskPermutation, InverseAndApplication) {
  const Permutation p{3, 0, 4, 1, 2};
  const Permutation q = invert_permutation(p);
  // Worked by hand: p[0] = 3 gives q[3] = 0, and p[1] = 0 gives q[0] = 1.
  EXPECT_EQ(q, (Permutation{1, 3, 4, 0, 2}));
  EXPECT_EQ(invert_permutation(q), p);
  // Ids 4 and 0 occur twice, as tiles may repeat; equal ids must map to equal results.
  const TileIds ids{0, 1, 2, 3, 4, 4, 0};
  EXPECT_EQ(apply_permutation(ids, p), (TileIds{3, 0, 4, 1, 2, 2, 3}));
  EXPECT_EQ(apply_permutation(apply_permutation(ids, p), q), ids);
  // The table has five entries, so 5 is the first id outside it.
  EXPECT_THROW(apply_permutation(TileIds{5}, p), InvalidArgument);
  // A repeated value, then one out of range: the two halves of the check in invert_permutation.
  EXPECT_THROW(invert_permutation(Permutation{0, 0}), InvalidArgument);
  EXPECT_THROW(invert_permutation(Permutation{0, 2}), InvalidArgument);
}

TEST(TskSalt, SixteenFreshBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string s = generate_salt();
    EXPECT_EQ(s.size(), SALT_SIZE);
    seen.insert(s);
  }
  // The set drops duplicates, so 20 entries mean 20 different salts; a chance collision among
  // 16-byte random values is negligible.
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace vk::tsk
