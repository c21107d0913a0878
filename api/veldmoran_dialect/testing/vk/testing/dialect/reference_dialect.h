// Test-only: the dialect's key schedule and ids written a second time, straight on
// OpenSSL's one-shot calls, so tests can check the library against it.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>
#include <string>

namespace vk::dialect::testing {

// The byte 0xab gives 0xab >> 4 = 10, "a", and 0xab & 15 = 11, "b". `p` must point to at least n
// bytes.
inline std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Returns the 32 raw bytes of the MAC, not hex, so the result can serve directly as a key or as
// input to another round.
inline std::string hmac(const std::string& key, const std::string& data) {
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

// RFC 5869 with SHA-256, written out: extract, then expand block by block.
inline std::string hkdf(const std::string& ikm, const std::string& salt, const std::string& info, size_t length) {
  // Extract uses the salt as the HMAC key and the input key as the message. An empty salt is
  // replaced by 32 zero bytes, the default of RFC 5869.
  std::string prk = hmac(salt.empty() ? std::string(32, '\0') : salt, ikm);
  std::string okm, block;
  // Each round hashes the previous block, the info and a one-byte counter starting at 1; the first
  // round has an empty previous block. A length of 42 takes two rounds and trims 64 bytes. The
  // counter limits length to 255 * 32 = 8160 bytes.
  for (unsigned char counter = 1; okm.size() < length; ++counter) {
    block = hmac(prk, block + info + static_cast<char>(counter));
    okm += block;
  }
  return okm.substr(0, length);
}

// Both are raw 32-byte strings.
struct ReferenceKeys {
  std::string k_tok;
  std::string k_srf;
};

// The iteration count and info strings are written out instead of taken from dialect.h, so
// changing a constant there makes the comparison tests fail rather than moving both sides
// together.
inline ReferenceKeys reference_keys(const std::string& passphrase, const std::string& salt) {
  unsigned char master[32];
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 200000,
                        EVP_sha256(), 32, master) != 1) {
    throw std::runtime_error("PKCS5_PBKDF2_HMAC failed");
  }
  std::string m(reinterpret_cast<char*>(master), 32);
  return {hkdf(m, "", "veldmoran-dialect-tok-v1", 32), hkdf(m, "", "veldmoran-dialect-srf-v1", 32)};
}

// The first 16 bytes of the MAC become 32 hex digits.
inline std::string reference_tid(const ReferenceKeys& keys, const std::string& surface) {
  std::string mac = hmac(keys.k_tok, surface);
  return hex(reinterpret_cast<const unsigned char*>(mac.data()), 16);
}

// Same key as for token ids, but with the "doc:" prefix and only 12 bytes, or 24 digits.
inline std::string reference_doc_id(const ReferenceKeys& keys, const std::string& logical_id) {
  std::string mac = hmac(keys.k_tok, "doc:" + logical_id);
  return hex(reinterpret_cast<const unsigned char*>(mac.data()), 12);
}

// nonce || ciphertext || tag, raw bytes (not Base64).
inline std::string reference_seal(const ReferenceKeys& keys, const std::string& nonce, const std::string& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size(), '\0');
  unsigned char tag[16];
  int len = 0;
  // No nonce length is set, so GCM's default applies and `nonce` must be 12 bytes long.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(keys.k_srf.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  // GCM does not pad, so the ciphertext is exactly as long as the text and `out` needs no spare
  // room.
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // Writes no further bytes in GCM mode, but it completes the tag, which can be read only
  // afterwards.
  EVP_EncryptFinal_ex(ctx, nullptr, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  return nonce + out + std::string(reinterpret_cast<char*>(tag), 16);
}

// Opens nonce || ciphertext || tag; throws when the tag does not verify.
inline std::string reference_open(const ReferenceKeys& keys, const std::string& raw) {
  // 28 is the nonce plus the tag. Without the check, `raw.size() - 28` below would wrap around.
  if (raw.size() < 28) throw std::runtime_error("too short");
  // For 35 bytes the nonce is 0 to 11, the ciphertext 12 to 18 and the tag 19 to 34.
  std::string nonce = raw.substr(0, 12), tag = raw.substr(raw.size() - 16), ct = raw.substr(12, raw.size() - 28);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(ct.size(), '\0');
  int len = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(keys.k_srf.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  // Fills `out` before the tag has been compared, so its content must not be used until the final
  // call succeeds.
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size()));
  // The expected tag has to be set before the final call, which does the comparison.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  int ok = EVP_DecryptFinal_ex(ctx, nullptr, &len);
  // Freed before the throw below, so a failed tag does not leak the context.
  EVP_CIPHER_CTX_free(ctx);
  if (ok != 1) throw std::runtime_error("tag does not verify");
  return out;
}

}  // namespace vk::dialect::testing
