// Over OpenSSL's low-level SHA-256 interface (deprecated in OpenSSL 3, still shipped): it
// lets a keyed state be resumed from its eight words, with no context allocation and no
// shared reference counts between threads.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "vk/prepared_hmac.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace vk::crypto {

namespace {

constexpr size_t kBlock = 64;   // SHA-256 input block
constexpr size_t kDigest = 32;  // SHA-256 output

// The state after absorbing one 64-byte block: its words, 512 bits counted, nothing buffered.
SHA256_CTX resume(const PreparedHmac::Words& words) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  std::memcpy(ctx.h, words.data(), sizeof ctx.h);
  ctx.Nl = kBlock * 8;
  return ctx;
}

PreparedHmac::Words absorb_block(const uint8_t block[kBlock]) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, block, kBlock);
  PreparedHmac::Words words;
  std::memcpy(words.data(), ctx.h, sizeof ctx.h);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return words;
}

}  // namespace

PreparedHmac::PreparedHmac(std::string_view key) {
  uint8_t block[kBlock] = {};
  if (key.size() > kBlock) {
    SHA256(reinterpret_cast<const uint8_t*>(key.data()), key.size(), block);
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  uint8_t pad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  inner_ = absorb_block(pad);
  for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  outer_ = absorb_block(pad);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
}

PreparedHmac::~PreparedHmac() {
  OPENSSL_cleanse(inner_.data(), sizeof inner_);
  OPENSSL_cleanse(outer_.data(), sizeof outer_);
}

void PreparedHmac::mac(const uint8_t* data, size_t n, uint8_t out[kDigest]) const {
  SHA256_CTX ctx = resume(inner_);
  SHA256_Update(&ctx, data, n);
  SHA256_Final(out, &ctx);
  ctx = resume(outer_);
  SHA256_Update(&ctx, out, kDigest);
  SHA256_Final(out, &ctx);
}

Digest PreparedHmac::mac(std::string_view data) const {
  Digest out;
  mac(reinterpret_cast<const uint8_t*>(data.data()), data.size(), out.data());
  return out;
}

void PreparedHmac::mac32(uint8_t io[kDigest]) const {
  // 64 keyed bytes + 32 message bytes = 768 bits: the message, 0x80, zeros, the bit count.
  uint8_t block[kBlock] = {};
  std::memcpy(block, io, kDigest);
  block[kDigest] = 0x80;
  block[kBlock - 2] = 0x03;  // 768, big-endian
  // A bare compression reads and writes only the state words.
  SHA256_CTX ctx;
  std::memcpy(ctx.h, inner_.data(), sizeof ctx.h);
  SHA256_Transform(&ctx, block);
  for (int w = 0; w < 8; ++w) store_be32(block + 4 * w, ctx.h[w]);
  std::memcpy(ctx.h, outer_.data(), sizeof ctx.h);
  SHA256_Transform(&ctx, block);
  for (int w = 0; w < 8; ++w) store_be32(io + 4 * w, ctx.h[w]);
}

}  // namespace vk::crypto
