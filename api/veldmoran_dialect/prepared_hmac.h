// HMAC-SHA256 under one fixed key, with the key's inner and outer blocks hashed once up
// front, so each message costs two SHA-256 finishes and no algorithm look-up. The one-shot
// vk::crypto::hmac_sha256 pays several microseconds per call for those, which dominates
// encoding texts of short tokens.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vk::dialect {

class PreparedHmac {
 public:
  explicit PreparedHmac(std::string_view key);
  ~PreparedHmac();
  PreparedHmac(const PreparedHmac& other);
  PreparedHmac& operator=(const PreparedHmac&) = delete;

  // HMAC-SHA256(key, data). Safe to call from several threads at once.
  std::array<uint8_t, 32> mac(std::string_view data) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vk::dialect
