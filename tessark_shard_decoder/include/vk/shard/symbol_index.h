// The surface-string → symbol-id map of a shard: open addressing over the vocabulary's
// own strings, so that a million entries cost eight bytes of table each and no copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vk::shard {

class SymbolIndex {
 public:
  SymbolIndex() = default;
  // Indexes vocab[0..n) in index order; a string present at several indexes maps to the
  // highest. The strings must outlive the index (they stay where they are when the
  // owning vector is moved).
  explicit SymbolIndex(const std::vector<std::string_view>& vocab);

  std::optional<uint32_t> find(std::string_view surface) const;
  bool contains(std::string_view surface) const { return find(surface).has_value(); }
  // Number of distinct surface strings.
  size_t size() const { return distinct_; }

 private:
  struct Slot {
    uint32_t tag;  // high half of the string's hash
    uint32_t id;   // kEmpty when the slot is free
  };
  static constexpr uint32_t kEmpty = UINT32_MAX;

  const std::string_view* strings_ = nullptr;
  std::vector<Slot> slots_;
  uint64_t seed_ = 0;
  uint64_t mask_ = 0;
  size_t distinct_ = 0;
};

}  // namespace vk::shard
