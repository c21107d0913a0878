// PBKDF2 blocks run on all threads: eight at a time in the AVX2 lanes of sha256_x8 where
// the CPU has them, otherwise one at a time through the prepared HMAC, whose keyed states
// every thread reuses with no allocation.
#include "vk/tsk/crypto_tsk.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "sha256_x8.h"
#include "vk/crypto.h"
#include "vk/errors.h"
#include "vk/prepared_hmac.h"

namespace vk::tsk {

namespace {

constexpr size_t kDigest = 32;  // SHA-256 output

// T_i = U_1 ^ ... ^ U_c with U_1 = HMAC(P, S || INT(i)), U_j = HMAC(P, U_{j-1}).
void pbkdf2_block(const crypto::PreparedHmac& hmac, std::string_view salt, unsigned iterations, uint32_t index,
                  uint8_t out[kDigest]) {
  // The salt with four spare bytes behind it for the big-endian block index.
  std::string first(salt);
  first.resize(salt.size() + 4);
  crypto::store_be32(reinterpret_cast<uint8_t*>(first.data()) + salt.size(), index);
  uint8_t u[kDigest];
  hmac.mac(reinterpret_cast<const uint8_t*>(first.data()), first.size(), u);
  std::memcpy(out, u, kDigest);
  // U_1 is already in `out`, so the loop adds the other iterations - 1 values; with one iteration
  // it does not run.
  for (unsigned j = 1; j < iterations; ++j) {
    hmac.mac32(u);
    for (size_t k = 0; k < kDigest; ++k) out[k] ^= u[k];
  }
}

}  // namespace

namespace {

void store_words_be(const uint32_t words[8], uint8_t* out) {
  for (int w = 0; w < 8; ++w) crypto::store_be32(out + 4 * w, words[w]);
}

// Inverse of store_words_be: the vector kernel works on eight 32-bit words per lane, while the
// HMAC gives 32 bytes.
void load_words_be(const uint8_t* in, uint32_t words[8]) {
  for (int w = 0; w < 8; ++w)
    words[w] = (uint32_t{in[4 * w]} << 24) | (uint32_t{in[4 * w + 1]} << 16) | (uint32_t{in[4 * w + 2]} << 8) |
               uint32_t{in[4 * w + 3]};
}

// Eight blocks, first..first+7, in the lanes of the vector kernel; those past `blocks` are
// computed and dropped.
void pbkdf2_group(const crypto::PreparedHmac& hmac, std::string_view salt, unsigned iterations, size_t first,
                  size_t blocks, uint8_t* out) {
  // Per lane, `u` holds the latest U_j and `t` the XOR of all so far, which is why `t` starts as a
  // copy of U_1.
  uint32_t u[8][8], t[8][8];
  std::string message(salt);
  message.resize(salt.size() + 4);
  for (size_t lane = 0; lane < 8; ++lane) {
    // PBKDF2 counts blocks from 1 while `first` counts from 0: lane 0 of the second group has
    // first = 8 and index 9.
    crypto::store_be32(reinterpret_cast<uint8_t*>(message.data()) + salt.size(),
                       static_cast<uint32_t>(first + lane + 1));
    uint8_t first_u[kDigest];
    hmac.mac(reinterpret_cast<const uint8_t*>(message.data()), message.size(), first_u);
    load_words_be(first_u, u[lane]);
    std::memcpy(t[lane], u[lane], sizeof t[lane]);
  }
  // U_1 came from the scalar HMAC above, since its message has the salt's length; each later
  // message is a 32-byte digest, which suits a fixed kernel.
  detail::hmac_iterate_x8(hmac.inner_words().data(), hmac.outer_words().data(), u, t, iterations - 1);
  // The bound keeps spare lanes from writing past the output: with 14 blocks, the group at 8
  // stores lanes 0 to 5 and drops two.
  for (size_t lane = 0; lane < 8 && first + lane < blocks; ++lane)
    store_words_be(t[lane], out + (first + lane) * kDigest);
}

// Runs job(i) for i in [0, count) on up to `threads` threads.
void run_parallel(size_t count, unsigned threads, const std::function<void(size_t)>& job) {
  // The shared counter hands each index to exactly one thread, so jobs need no fixed split and a
  // slow thread simply takes fewer.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < count; i = next++) job(i);
  };
  // Zero asks for one thread per hardware thread; hardware_concurrency may itself return 0, hence
  // the max.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // No more threads than jobs. With count 0 this gives 0: no thread is started and work() returns
  // at once.
  threads = static_cast<unsigned>(std::min<size_t>(threads, count));
  std::vector<std::thread> pool;
  pool.reserve(threads > 0 ? threads - 1 : 0);
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  // The calling thread works too, so the pool holds one thread fewer than `threads`.
  work();
  // The workers refer to `next` and `job` by reference, so they must all end before this function
  // returns.
  for (auto& t : pool) t.join();
}

}  // namespace

namespace detail {

std::string pbkdf2_sha256_blocks(std::string_view password, std::string_view salt, unsigned iterations, size_t length,
                                 unsigned threads, Pbkdf2Kernel kernel) {
  if (iterations == 0) throw InvalidArgument("PBKDF2 needs at least one iteration");
  // Rounded up to whole blocks: 33 bytes need 2 blocks, computed as 64 bytes and cut back to 33 at
  // the end.
  const size_t blocks = (length + kDigest - 1) / kDigest;
  // Block indexes are 32 bits wide. The margin of 8 covers the spare lanes of the last group,
  // which also compute indexes past the last block.
  if (blocks > 0xFFFFFFFFull - 8) throw InvalidArgument("PBKDF2 output too long");
  std::string out(blocks * kDigest, '\0');
  // Each job writes only the 32-byte slots of its own blocks, so the threads share this buffer
  // without a lock.
  auto* bytes = reinterpret_cast<uint8_t*>(out.data());
  const crypto::PreparedHmac hmac(password);
  if (kernel == Pbkdf2Kernel::Lanes && !have_hmac_x8()) kernel = Pbkdf2Kernel::Scalar;
  // With a single iteration nothing is left for the lanes after U_1, so the blocks go one by one.
  if (kernel == Pbkdf2Kernel::Lanes && iterations > 1) {
    run_parallel((blocks + 7) / 8, threads,
                 [&](size_t g) { pbkdf2_group(hmac, salt, iterations, g * 8, blocks, bytes); });
  } else {
    run_parallel(blocks, threads, [&](size_t b) {
      pbkdf2_block(hmac, salt, iterations, static_cast<uint32_t>(b + 1), bytes + b * kDigest);
    });
  }
  out.resize(length);
  return out;
}

}  // namespace detail

std::string pbkdf2_sha256_parallel(std::string_view password, std::string_view salt, unsigned iterations, size_t length,
                                   unsigned threads) {
  return detail::pbkdf2_sha256_blocks(password, salt, iterations, length, threads, detail::Pbkdf2Kernel::Lanes);
}

namespace detail {

// The material itself is the first block served; hashing starts only when it is used up.
KeyStream::KeyStream(std::string material) : block_(std::move(material)) {
  if (block_.empty()) throw InvalidArgument("The key stream needs key material");
}

// Copies from the current block and, as soon as that is used up, replaces it with the SHA-256 of
// the block written eight times. Blocks after the first are therefore 32 bytes long, and one draw
// may span several.
void KeyStream::draw(uint8_t* out, size_t n) {
  while (n > 0) {
    size_t take = std::min(n, block_.size() - cursor_);
    std::memcpy(out, block_.data() + cursor_, take);
    out += take;
    n -= take;
    cursor_ += take;
    if (cursor_ == block_.size()) {
      crypto::Sha256 next;
      for (int i = 0; i < 8; ++i) next.update(block_);
      crypto::Digest d = next.finish();
      block_.assign(reinterpret_cast<const char*>(d.data()), d.size());
      cursor_ = 0;
    }
  }
}

uint32_t KeyStream::next_u32() {
  uint8_t b[4];
  draw(b, 4);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// Rejects the values from the largest multiple of `m` within 2^32 upwards, so that v % m is
// uniform over the rest. For m = 3, 2^32 % 3 is 1 and only 0xFFFFFFFF goes. The sum needs 64 bits
// because 2^32 does not fit in 32, and `m` must not be zero.
bool rejects(uint32_t v, uint32_t m) {
  const uint64_t range = uint64_t{1} << 32;
  return uint64_t{v} >= range - (range % m);
}

// A Fisher-Yates shuffle of the identity, from the last position down. The order of draws, the
// rejections and the swap direction all shape the table, so changing one makes data permuted with
// earlier tables unreadable. Sizes 0 and 1 return before the key stream is built and accept empty
// material.
Permutation permutation_from_material(std::string material, size_t size) {
  Permutation p(size);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint32_t>(i);
  if (size < 2) return p;
  KeyStream stream(std::move(material));
  for (size_t i = size - 1; i >= 1; --i) {
    const auto m = static_cast<uint32_t>(i + 1);
    uint32_t v = stream.next_u32();
    while (rejects(v, m)) v = stream.next_u32();
    std::swap(p[i], p[v % m]);
  }
  return p;
}

}  // namespace detail

namespace detail {

Permutation derive_permutation_with_iterations(std::string_view passphrase, std::string_view salt, size_t size,
                                               unsigned iterations) {
  if (size > 0xFFFFFFFFull) throw InvalidArgument("A permutation holds at most 4294967295 symbols");
  // Two bytes per symbol but at least 256: 256 symbols take 512 bytes, 12288 take 24576. A draw
  // uses four bytes, so large shuffles outrun the material and continue on the hashed blocks.
  const size_t length = std::max<size_t>(256, 2 * size);
  return permutation_from_material(pbkdf2_sha256_parallel(passphrase, salt, iterations, length), size);
}

}  // namespace detail

Permutation derive_permutation(std::string_view passphrase, std::string_view salt, size_t size) {
  return detail::derive_permutation_with_iterations(passphrase, salt, size, PBKDF2_ITERATIONS);
}

// Sets q[p[i]] = i. Values that are all below the size and all different must cover the whole
// range, so these two checks prove a permutation.
Permutation invert_permutation(const Permutation& p) {
  Permutation q(p.size(), 0);
  std::vector<bool> seen(p.size(), false);
  for (size_t i = 0; i < p.size(); ++i) {
    // The range test comes first because it guards the index into `seen`.
    if (p[i] >= p.size() || seen[p[i]])
      throw InvalidArgument("Not a permutation: value " + std::to_string(p[i]) + " at position " + std::to_string(i));
    seen[p[i]] = true;
    q[p[i]] = static_cast<uint32_t>(i);
  }
  return q;
}

// Replaces each id by its table entry; passing the inverse table undoes an earlier application.
// Only entries that some tile uses are checked.
TileIds apply_permutation(const TileIds& ids, const Permutation& table) {
  TileIds out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint16_t id = ids[i];
    if (id >= table.size())
      throw InvalidArgument("Symbol id " + std::to_string(id) + " at tile " + std::to_string(i) +
                            " is outside the permutation of " + std::to_string(table.size()) + " symbols");
    // Table entries are 32 bits and tiles 16, so a larger value would be cut silently by the cast.
    if (table[id] > 0xFFFF)
      throw InvalidArgument("Permuted symbol id " + std::to_string(table[id]) + " does not fit a tile");
    out[i] = static_cast<uint16_t>(table[id]);
  }
  return out;
}

// The salt is raw bytes and may contain NULs, so it must be handled by size, not as a C string.
std::string generate_salt() {
  crypto::Bytes b = crypto::random_bytes(SALT_SIZE);
  return std::string(crypto::as_chars(b));
}

}  // namespace vk::tsk
