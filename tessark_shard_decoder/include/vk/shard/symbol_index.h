// The surface-string → symbol-id map of a shard: open addressing over the vocabulary's
// own strings, so that a million entries cost eight bytes of table each and no copies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vk/shard/vocabulary.h"

namespace vk::shard {

class SymbolIndex {
 public:
  struct Slot {
    uint32_t tag;  // high half of the string's hash
    uint32_t id;   // kEmpty when the slot is free
  };
  static constexpr uint32_t kEmpty = UINT32_MAX;

  SymbolIndex() = default;
  // Indexes vocab[0..n) in index order; a string present at several indexes maps to the
  // highest. The strings must outlive the index (they stay where they are when the
  // vocabulary is moved). The hash seed is the process's own unless one is given (to
  // write an index that is read back later, see below).
  explicit SymbolIndex(const Vocabulary& vocab, std::optional<uint64_t> seed = std::nullopt);
  // An index written earlier (table(), seed(), size()), read in place: nothing is built.
  // A damaged table can make lookups miss but never read outside it or the vocabulary.
  // The slot count must be a power of two.
  SymbolIndex(const Vocabulary& vocab, std::span<const Slot> slots, uint64_t seed, size_t distinct);

  SymbolIndex(SymbolIndex&&) noexcept = default;  // a vector's buffer stays put when it moves
  SymbolIndex& operator=(SymbolIndex&&) noexcept = default;
  SymbolIndex(const SymbolIndex&) = delete;
  SymbolIndex& operator=(const SymbolIndex&) = delete;

  std::optional<uint32_t> find(std::string_view surface) const;
  bool contains(std::string_view surface) const { return find(surface).has_value(); }
  // Number of distinct surface strings.
  size_t size() const { return distinct_; }

  std::span<const Slot> table() const { return slots_; }
  uint64_t seed() const { return seed_; }

 private:
  VocabularyRef strings_;
  std::vector<Slot> owned_;
  std::span<const Slot> slots_;
  uint64_t seed_ = 0;
  uint64_t mask_ = 0;
  size_t distinct_ = 0;
};

}  // namespace vk::shard
