/*
 * Checks the prepared-key HMAC in two ways: against fixed RFC 4231 digests, and against
 * hmac_sha256 over many key and message lengths. The fixed digests would expose a mistake that
 * both implementations share. The last test calls one object from four threads at once.
 */
#include "vk/prepared_hmac.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "vk/crypto.h"

namespace vk::crypto {
namespace {

std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(PreparedHmac, Rfc4231Sha256Vectors) {
  // Test case 2 (short key) and test case 6 (key longer than a block).
  EXPECT_EQ(to_hex(PreparedHmac("Jefe").mac("what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(
      to_hex(PreparedHmac(std::string(131, '\xaa')).mac("Test Using Larger Than Block-Size Key - Hash Key First")),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(PreparedHmac, AgreesWithTheOneShotHmacForEveryKeyAndMessageLength) {
  std::mt19937 rng(7);
  // The lengths straddle the 64-byte block: keys up to 64 bytes are zero-padded, while 65 and 131
  // are hashed first.
  for (size_t key_len : {0, 1, 31, 32, 63, 64, 65, 131}) {
    std::string key = random_bytes(rng, key_len);
    PreparedHmac prepared(key);
    PreparedHmac copy(prepared);
    // Lengths run 0, 7, ... 147. At 49 the padding fits in the same block; at 56 it spills into
    // another.
    for (size_t n = 0; n < 150; n += 7) {
      std::string msg = random_bytes(rng, n);
      auto expected = hmac_sha256(key, msg);
      EXPECT_EQ(prepared.mac(msg), expected) << key_len << "/" << n;
      EXPECT_EQ(copy.mac(msg), expected) << key_len << "/" << n;
    }
    // The in-place form for 32-byte messages, as PBKDF2 chains it.
    std::string msg = random_bytes(rng, 32);
    uint8_t io[32];
    std::memcpy(io, msg.data(), sizeof io);
    prepared.mac32(io);
    EXPECT_EQ(to_hex(io, sizeof io), to_hex(hmac_sha256(key, msg))) << key_len;
  }
}

TEST(PreparedHmac, OneKeyServesSeveralThreads) {
  PreparedHmac prepared("shared key");
  auto expected = hmac_sha256("shared key", "message");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Mismatches are summed in an atomic and checked once, after the joins.
      for (int i = 0; i < 2000; ++i) wrong += prepared.mac("message") != expected;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace vk::crypto
