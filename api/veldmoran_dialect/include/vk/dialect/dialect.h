// The encrypted memory dialect: token ids the service can match without reading them,
// and sealed surfaces only the passphrase holder can open.
//
// Keys: master = PBKDF2-HMAC-SHA256(passphrase, salt, PBKDF2_ITERS, 32 bytes); the token
// key and the surface key are HKDF-SHA256 expansions of it with fixed info strings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vk/dialect/base64.h"
#include "vk/dialect/chunk.h"
#include "vk/json.h"

namespace vk::crypto {
class PreparedHmac;
}

namespace vk::dialect {

inline constexpr unsigned PBKDF2_ITERS = 200000;
inline constexpr size_t SALT_SIZE = 16;
inline constexpr size_t TID_BYTES = 16;
inline constexpr size_t DOC_ID_BYTES = 12;
inline constexpr size_t NONCE_BYTES = 12;
inline constexpr size_t TAG_BYTES = 16;
inline constexpr std::string_view TOK_KEY_INFO = "veldmoran-dialect-tok-v1";
inline constexpr std::string_view SRF_KEY_INFO = "veldmoran-dialect-srf-v1";

// tid -> sealed surface.
using SealedMap = std::unordered_map<std::string, std::string>;

// What `encode` gives: the tid of every token in order, and one sealed surface per
// distinct token.
struct EncodedText {
  std::vector<std::string> seq;
  SealedMap dict;
};

// {"seq": [...], "dict": {...}}; dict entries in order of first occurrence in seq.
vk::json::Json to_json(const EncodedText& encoded);

class Dialect {
 public:
  // Throws vk::InvalidArgument "a memory passphrase is required" for an empty passphrase.
  // The salt's length is not checked: whatever the service hands out is used.
  Dialect(std::string_view passphrase, std::string_view salt);
  ~Dialect();
  Dialect(const Dialect&) = default;
  Dialect& operator=(const Dialect&) = delete;

  // SALT_SIZE bytes from the secure random source.
  static std::string new_salt();

  // 32 lowercase hex digits: the first TID_BYTES of HMAC-SHA256(token key, surface).
  std::string tid(std::string_view surface) const;
  // 24 lowercase hex digits: the first DOC_ID_BYTES of HMAC-SHA256(token key, "doc:" + id).
  std::string doc_id(std::string_view logical_id) const;

  // Base64 of nonce (fresh, 12 bytes) + AES-256-GCM ciphertext + 16-byte tag.
  std::string seal(std::string_view text) const;
  // Throws DecodeError (not Base64, plaintext not UTF-8) or vk::AuthenticationError
  // (too short, another key, altered).
  std::string open(std::string_view blob) const;
  std::string seal_blob(std::string_view text) const { return seal(text); }
  std::string open_blob(std::string_view blob) const { return open(blob); }

  EncodedText encode(std::string_view text) const;
  std::vector<std::string> query_seq(std::string_view query) const;
  // The opened surfaces of `tids`, laid end to end. A tid missing from `sealed` throws
  // vk::KeyMissing naming it.
  std::string reveal(const std::vector<std::string>& tids, const SealedMap& sealed) const;

  const std::string& salt() const { return salt_; }

 private:
  std::string hmac_hex(std::string_view data, size_t bytes) const;

  std::shared_ptr<const vk::crypto::PreparedHmac> k_tok_;  // HMAC-SHA256 under the token key
  std::array<uint8_t, 32> k_srf_{};                        // the AES-256-GCM key of sealed surfaces
  std::string salt_;
};

// Base64 of the tids' 16-byte values laid end to end. Throws vk::InvalidArgument for a
// tid that is not 32 hex digits (either case).
std::string pack_seq(const std::vector<std::string>& seq);
// The reverse, in lowercase hex; a short last piece gives a shorter hex text.
std::vector<std::string> unpack_seq(std::string_view blob);

}  // namespace vk::dialect
