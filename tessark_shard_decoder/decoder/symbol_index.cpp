#include "vk/shard/symbol_index.h"

#include <bit>
#include <functional>

namespace vk::shard {

namespace {

uint64_t hash_of(std::string_view s) { return std::hash<std::string_view>{}(s); }

}  // namespace

SymbolIndex::SymbolIndex(const std::vector<std::string_view>& vocab) : strings_(vocab.data()) {
  // Load factor at most one half keeps probe runs short.
  const uint64_t capacity = std::bit_ceil(std::max<uint64_t>(2 * vocab.size(), 8));
  slots_.assign(capacity, Slot{0, kEmpty});
  mask_ = capacity - 1;

  // Hashing first and inserting with the slot of a later entry prefetched lets the table's
  // cache misses overlap instead of queueing one behind the other.
  constexpr size_t kAhead = 16;
  std::vector<uint64_t> hashes(vocab.size());
  for (size_t i = 0; i < vocab.size(); ++i) hashes[i] = hash_of(vocab[i]);

  for (size_t i = 0; i < vocab.size(); ++i) {
    if (i + kAhead < vocab.size()) __builtin_prefetch(&slots_[hashes[i + kAhead] & mask_], 1);
    const uint64_t h = hashes[i];
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (uint64_t at = h & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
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
}

std::optional<uint32_t> SymbolIndex::find(std::string_view surface) const {
  if (slots_.empty()) return std::nullopt;
  const uint64_t h = hash_of(surface);
  const auto tag = static_cast<uint32_t>(h >> 32);
  for (uint64_t at = h & mask_;; at = (at + 1) & mask_) {
    const Slot& slot = slots_[at];
    if (slot.id == kEmpty) return std::nullopt;
    if (slot.tag == tag && strings_[slot.id] == surface) return slot.id;
  }
}

}  // namespace vk::shard
