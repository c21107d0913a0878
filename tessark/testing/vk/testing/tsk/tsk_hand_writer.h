// Test-only: lays out tile-symbol files byte by byte, independently of write_tsk, and a
// plain second implementation of the passphrase permutation over OpenSSL's own PBKDF2.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tsk_test {

inline void be(std::string& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline std::string sha256_raw(const std::string& data) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<char*>(d), 32);
}

struct HandFile {
  int language = 2;
  std::string name = "x.bin";
  std::optional<uint64_t> orig_size;  // default: the size of `source`
  std::string source;                 // what the tiles are meant to spell (for the digest)
  std::optional<std::string> digest;  // default: SHA-256 of `source`
  std::optional<uint32_t> n_tiles;    // default: tiles.size()
  uint16_t grid_cols = 8;
  uint16_t escape_slots = 0;
  std::vector<std::pair<uint16_t, std::string>> codebook;  // written as given, in this order
  std::optional<std::string> salt;                         // written when set
  std::vector<uint32_t> tiles;
  int tile_width = 1;
  std::string trailer;  // bytes after the last tile

  std::string bytes() const {
    std::string f = "TESSARK";
    f += '\x01';
    be(f, static_cast<uint64_t>(language), 1);
    be(f, orig_size.value_or(source.size()), 8);
    f += digest.value_or(sha256_raw(source));
    be(f, name.size(), 2);
    f += name;
    be(f, n_tiles.value_or(static_cast<uint32_t>(tiles.size())), 4);
    be(f, grid_cols, 2);
    be(f, escape_slots, 2);
    be(f, codebook.size(), 2);
    for (const auto& [id, seq] : codebook) {
      be(f, id, 2);
      be(f, seq.size(), 2);
      f += seq;
    }
    if (salt) f += *salt;
    for (uint32_t t : tiles) be(f, t, tile_width);
    return f + trailer;
  }
};

inline const std::string kKey = "correct horse";
inline const std::string kSalt = std::string("\x00\x01salt-of-16b\xfe\xff", 16);

// The identity byte map over every byte value, language 2 style.
inline std::vector<std::pair<uint16_t, std::string>> byte_map() {
  std::vector<std::pair<uint16_t, std::string>> cb;
  for (int b = 0; b < 256; ++b) cb.emplace_back(b, std::string(1, static_cast<char>(b)));
  return cb;
}

// The passphrase permutation written plainly: one PBKDF2 call, then the shuffle drawing
// from a key stream that is extended block by block.
// Sizes up to 128 share one 256-byte key material, so single PBKDF2 calls are kept.
inline std::string reference_key_material(const std::string& passphrase, const std::string& salt, size_t length,
                                          unsigned iterations) {
  static std::map<std::tuple<std::string, std::string, size_t, unsigned>, std::string> cache;
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  std::string& block = cache[{passphrase, salt, length, iterations}];
  if (block.empty()) {
    block.resize(length);
    PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                      static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length),
                      reinterpret_cast<unsigned char*>(block.data()));
  }
  return block;
}

inline std::vector<uint32_t> reference_permutation(const std::string& passphrase, const std::string& salt, size_t size,
                                                   unsigned iterations = 200000) {
  std::string block = reference_key_material(passphrase, salt, std::max<size_t>(256, 2 * size), iterations);
  size_t cursor = 0;
  auto byte = [&]() -> uint32_t {
    if (cursor == block.size()) {
      std::string eight;
      for (int i = 0; i < 8; ++i) eight += block;
      block = sha256_raw(eight);
      cursor = 0;
    }
    return static_cast<unsigned char>(block[cursor++]);
  };
  std::vector<uint32_t> p(size);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint32_t>(i);
  for (size_t i = size - 1; size > 1 && i >= 1; --i) {
    const uint64_t m = i + 1;
    const uint64_t limit = (uint64_t{1} << 32) - ((uint64_t{1} << 32) % m);
    uint64_t v;
    do {
      v = byte() << 24;
      v |= byte() << 16;
      v |= byte() << 8;
      v |= byte();
    } while (v >= limit);
    std::swap(p[i], p[v % m]);
  }
  return p;
}

}  // namespace tsk_test
