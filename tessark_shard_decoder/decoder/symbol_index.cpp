#include "vk/shard/symbol_index.h"

#include <bit>
#include <cstring>
#include <random>

namespace vk::shard {

namespace {

// A fast 64-bit hash for short strings: the bytes are read as at most two words (more
// for long strings) and folded by 64x64->128-bit multiplication.
uint64_t fold(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}
uint64_t read8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint64_t read4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Chosen per process, so that a vocabulary crafted to collide cannot be prepared ahead.
uint64_t process_seed() {
  static const uint64_t seed = [] {
    std::random_device device;
    return uint64_t{device()} << 32 ^ device();
  }();
  return seed;
}

uint64_t hash_of(std::string_view s, uint64_t salt) {
  constexpr uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL, k2 = 0x8ebc6af09c88c6e3ULL;
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t seed = k0 ^ salt ^ n, a = 0, b = 0;
  if (n <= 16) {
    if (n >= 4) {
      const size_t mid = (n >> 3) << 2;
      a = read4(p) << 32 | read4(p + mid);
      b = read4(p + n - 4) << 32 | read4(p + n - 4 - mid);
    } else if (n > 0) {
      a = uint64_t{static_cast<unsigned char>(p[0])} << 16 | uint64_t{static_cast<unsigned char>(p[n >> 1])} << 8 |
          static_cast<unsigned char>(p[n - 1]);
    }
  } else {
    size_t left = n;
    while (left > 16) {
      seed = fold(read8(p) ^ k1, read8(p + 8) ^ seed);
      p += 16;
      left -= 16;
    }
    a = read8(p + left - 16);
    b = read8(p + left - 8);
  }
  return fold(k2 ^ n, fold(a ^ k1, b ^ seed));
}

}  // namespace

SymbolIndex::SymbolIndex(const Vocabulary& vocab, std::optional<uint64_t> seed)
    : strings_(vocab.ref()), seed_(seed.value_or(process_seed())) {
  // Load factor at most one half keeps probe runs short.
  const uint64_t capacity = std::bit_ceil(std::max<uint64_t>(2 * vocab.size(), 8));
  owned_.assign(capacity, Slot{0, kEmpty});
  mask_ = capacity - 1;

  // The hashes of the next kAhead entries are known ahead, and their slots prefetched, so
  // that the table's cache misses overlap instead of queueing one behind the other.
  constexpr size_t kAhead = 16;
  uint64_t ahead[kAhead];
  const size_t n = vocab.size();
  for (size_t i = 0; i < kAhead && i < n; ++i) ahead[i] = hash_of(vocab[i], seed_);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t h = ahead[i % kAhead];
    if (i + kAhead < n) {
      const uint64_t later = hash_of(vocab[i + kAhead], seed_);
      ahead[i % kAhead] = later;
      __builtin_prefetch(&owned_[later & mask_], 1);
    }
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (uint64_t at = h & mask_;; at = (at + 1) & mask_) {
      Slot& slot = owned_[at];
      if (slot.id == kEmpty) {
        slot = Slot{tag, static_cast<uint32_t>(i)};
        ++distinct_;
        break;
      }
      if (slot.tag == tag && strings_[slot.id] == vocab[i]) {
        slot.id = static_cast<uint32_t>(i);  // the later index wins
        break;
      }
    }
  }
  slots_ = owned_;
}

SymbolIndex::SymbolIndex(const Vocabulary& vocab, std::span<const Slot> slots, uint64_t seed, size_t distinct)
    : strings_(vocab.ref()),
      slots_(slots),
      seed_(seed),
      mask_(slots.empty() ? 0 : slots.size() - 1),
      distinct_(distinct) {}

std::optional<uint32_t> SymbolIndex::find(std::string_view surface) const {
  if (slots_.empty()) return std::nullopt;
  const uint64_t h = hash_of(surface, seed_);
  const auto tag = static_cast<uint32_t>(h >> 32);
  // At most one round of the table: a table read in place may have no free slot.
  uint64_t at = h & mask_;
  for (uint64_t probes = 0; probes <= mask_; ++probes, at = (at + 1) & mask_) {
    const Slot& slot = slots_[at];
    if (slot.id == kEmpty) return std::nullopt;
    if (slot.tag == tag && slot.id < strings_.size && strings_[slot.id] == surface) return slot.id;
  }
  return std::nullopt;
}

}  // namespace vk::shard
