// A shard's vocabulary: the surface string of each symbol id. Either string views into
// text the decoder owns (parsed from meta.json), or a lexicon read in place: an array of
// V + 1 string ends into one block of text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

namespace vk::shard {

// The pointers of a vocabulary, which stay valid when the vocabulary itself moves.
struct VocabularyRef {
  const std::string_view* views = nullptr;  // owned form
  const uint32_t* ends = nullptr;           // in-place form: ends[0..size], into text
  const char* text = nullptr;
  size_t text_size = 0;
  size_t size = 0;

  // The surface of id (< size). In the in-place form the ends are checked here, when
  // used, rather than all at open: ShardFormatError for ends that decrease or pass the text.
  std::string_view operator[](size_t id) const {
    if (views != nullptr) return views[id];
    const uint32_t a = ends[id], b = ends[id + 1];
    if (a > b || b > text_size) [[unlikely]]
      throw_bad_ends(id);
    return {text + a, b - a};
  }
  [[noreturn]] void throw_bad_ends(size_t id) const;
};

class Vocabulary {
 public:
  Vocabulary() = default;
  explicit Vocabulary(std::vector<std::string_view> views) : owned_(std::move(views)) {
    ref_.views = owned_.data();
    ref_.size = owned_.size();
  }
  // `ends` holds size + 1 entries.
  Vocabulary(std::span<const uint32_t> ends, std::string_view text) {
    ref_.ends = ends.data();
    ref_.text = text.data();
    ref_.text_size = text.size();
    ref_.size = ends.empty() ? 0 : ends.size() - 1;
  }
  Vocabulary(Vocabulary&& other) noexcept { *this = std::move(other); }
  Vocabulary& operator=(Vocabulary&& other) noexcept {
    owned_ = std::move(other.owned_);  // the buffer, and so ref_.views, stays put
    ref_ = other.ref_;
    other.ref_ = {};
    return *this;
  }
  Vocabulary(const Vocabulary&) = delete;
  Vocabulary& operator=(const Vocabulary&) = delete;

  size_t size() const { return ref_.size; }
  bool empty() const { return ref_.size == 0; }
  std::string_view operator[](size_t id) const { return ref_[id]; }
  const VocabularyRef& ref() const { return ref_; }

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    iterator() = default;
    iterator(const VocabularyRef* ref, size_t i) : ref_(ref), i_(i) {}
    std::string_view operator*() const { return (*ref_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const iterator& other) const { return i_ == other.i_; }

   private:
    const VocabularyRef* ref_ = nullptr;
    size_t i_ = 0;
  };
  iterator begin() const { return {&ref_, 0}; }
  iterator end() const { return {&ref_, ref_.size}; }

  friend bool operator==(const Vocabulary& a, const std::vector<std::string_view>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

 private:
  std::vector<std::string_view> owned_;
  VocabularyRef ref_;
};

}  // namespace vk::shard
