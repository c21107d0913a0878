// Thin wrappers over OpenSSL's libcrypto: digests, MACs, key derivation, AEAD, randomness.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vk::crypto {

using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 32>;

// Views of text or bytes as byte spans.
std::string_view as_chars(const Bytes& b);
Bytes to_bytes(std::string_view s);

std::string to_hex(const uint8_t* data, size_t n);  // lower-case
template <class C>
std::string to_hex(const C& c) {
  return to_hex(reinterpret_cast<const uint8_t*>(c.data()), c.size());
}

// v as four big-endian bytes at p (the word order of SHA-256).
inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  Digest finish();

 private:
  void* ctx_;
};

Digest sha256(std::string_view data);
Digest hmac_sha256(std::string_view key, std::string_view data);
Bytes pbkdf2_sha256(std::string_view password, std::string_view salt, unsigned iterations, size_t length);
Bytes hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info, size_t length);

// Whether two secrets are equal, in time that depends on neither their contents nor their
// lengths (both are hashed first): for comparing a presented token with the expected one.
bool equal_in_constant_time(std::string_view a, std::string_view b);

// Secure random bytes from the operating system's generator.
Bytes random_bytes(size_t n);

// AES-256-GCM with a 12-byte nonce; the result is ciphertext followed by the 16-byte tag.
Bytes aes256gcm_seal(std::string_view key, std::string_view nonce, std::string_view plaintext);
// Throws vk::AuthenticationError when the tag does not verify.
Bytes aes256gcm_open(std::string_view key, std::string_view nonce, std::string_view sealed);

}  // namespace vk::crypto
