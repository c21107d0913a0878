// The passphrase permutation of the encrypted tile-symbol languages: a table of symbol
// ids that only the passphrase and the file's salt reproduce.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vk/tsk/tskformat.h"

namespace vk::tsk {

inline constexpr unsigned PBKDF2_ITERATIONS = 200000;

// P[plain id] = encrypted id.
using Permutation = std::vector<uint32_t>;

// The table for `size` symbols: PBKDF2-HMAC-SHA256 key material (max(256, 2 * size)
// bytes) drives a Fisher-Yates shuffle through a SHA-256 key stream.
Permutation derive_permutation(std::string_view passphrase, std::string_view salt, size_t size = 256);

// Q with Q[P[i]] = i. Throws vk::InvalidArgument when P is not a permutation.
Permutation invert_permutation(const Permutation& p);

// table[t] for each id t, in order; throws vk::InvalidArgument for an id outside the table.
TileIds apply_permutation(const TileIds& ids, const Permutation& table);

// SALT_SIZE bytes from the operating system's secure random source.
std::string generate_salt();

// PBKDF2-HMAC-SHA256 (RFC 8018) with its 32-byte blocks computed on `threads` threads
// (0: all hardware threads), eight blocks at a time in vector lanes where the CPU has
// them. The result is that of one sequential derivation.
std::string pbkdf2_sha256_parallel(std::string_view password, std::string_view salt, unsigned iterations, size_t length,
                                   unsigned threads = 0);

namespace detail {

// The key stream of derive_permutation: the key material, then SHA-256 of the previous
// block written eight times, block after block.
class KeyStream {
 public:
  explicit KeyStream(std::string material);
  uint32_t next_u32();  // four bytes, big-endian

 private:
  void draw(uint8_t* out, size_t n);
  std::string block_;
  size_t cursor_ = 0;
};

// True when a draw `v` must be rejected for an unbiased index below `m`.
bool rejects(uint32_t v, uint32_t m);

// How pbkdf2_sha256_parallel computes its blocks: eight at a time in vector lanes where
// the CPU has them (AVX2), or one at a time.
enum class Pbkdf2Kernel { Lanes, Scalar };
std::string pbkdf2_sha256_blocks(std::string_view password, std::string_view salt, unsigned iterations, size_t length,
                                 unsigned threads, Pbkdf2Kernel kernel);

// derive_permutation with another PBKDF2 iteration count.
Permutation derive_permutation_with_iterations(std::string_view passphrase, std::string_view salt, size_t size,
                                               unsigned iterations);

// The shuffle of derive_permutation over given key material.
Permutation permutation_from_material(std::string material, size_t size);

}  // namespace detail

}  // namespace vk::tsk
