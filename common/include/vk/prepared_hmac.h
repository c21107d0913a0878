// HMAC-SHA256 under one fixed key, with the key's inner and outer blocks hashed once up
// front: each message then costs two SHA-256 finishes and no allocation or algorithm
// look-up. The one-shot vk::crypto::hmac_sha256 pays several microseconds per call for
// those, which dominates when many short messages (tokens, PBKDF2 rounds) share one key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vk/crypto.h"

namespace vk::crypto {

class PreparedHmac {
 public:
  using Words = std::array<uint32_t, 8>;

  explicit PreparedHmac(std::string_view key);
  ~PreparedHmac();  // wipes the keyed states
  PreparedHmac(const PreparedHmac&) = default;
  PreparedHmac& operator=(const PreparedHmac&) = default;

  // HMAC-SHA256(key, data). Every call is const and keeps no state: safe from several
  // threads at once.
  Digest mac(std::string_view data) const;
  void mac(const uint8_t* data, size_t n, uint8_t out[32]) const;

  // HMAC of a 32-byte message, in place: each of its two hashes is one compression of a
  // single padded block, the inner loop of PBKDF2.
  void mac32(uint8_t io[32]) const;

  // The SHA-256 state words after absorbing key XOR ipad / key XOR opad, for kernels that
  // run the compression themselves (several chains in vector lanes).
  const Words& inner_words() const { return inner_; }
  const Words& outer_words() const { return outer_; }

 private:
  Words inner_{};
  Words outer_{};
};

}  // namespace vk::crypto
