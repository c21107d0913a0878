// The words of one of a shard's .bin arrays, either read into memory the decoder owns
// or viewed in place in memory that someone else keeps (a pack file mapped read-only).
// Read-only either way; moving keeps the data where it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "vk/shard/u32_array.h"

namespace vk::shard {

class WordArray {
 public:
  WordArray() = default;
  explicit WordArray(U32Array owned) : owned_(std::move(owned)), words_(owned_.data(), owned_.size()) {}
  // A view of words that `keeper` keeps alive (4-byte aligned, little-endian).
  WordArray(std::span<const uint32_t> words, std::shared_ptr<const void> keeper)
      : words_(words), keeper_(std::move(keeper)) {}

  WordArray(WordArray&& other) noexcept { *this = std::move(other); }
  WordArray& operator=(WordArray&& other) noexcept {
    owned_ = std::move(other.owned_);  // a vector's buffer stays put when it moves
    words_ = std::exchange(other.words_, {});
    keeper_ = std::move(other.keeper_);
    return *this;
  }
  WordArray(const WordArray&) = delete;
  WordArray& operator=(const WordArray&) = delete;

  size_t size() const { return words_.size(); }
  bool empty() const { return words_.empty(); }
  const uint32_t* data() const { return words_.data(); }
  const uint32_t& operator[](size_t i) const { return words_[i]; }
  std::span<const uint32_t> span() const { return words_; }
  // Whether the words are viewed in place rather than owned.
  bool viewed() const { return keeper_ != nullptr; }

 private:
  U32Array owned_;
  std::span<const uint32_t> words_;
  std::shared_ptr<const void> keeper_;
};

}  // namespace vk::shard
