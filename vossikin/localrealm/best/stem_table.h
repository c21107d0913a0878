// A read-only map from stems to lists, packed for memory: the stems' text in one string,
// the lists in one array, both sorted by stem, so that a shard's vocabulary costs a few
// bytes a symbol rather than a hash node, a string and a vector each.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::realm::best {

template <class T>
class StemTable {
 public:
  StemTable() = default;
  // From (stem, value) pairs in any order; each stem's values keep their order of entry.
  explicit StemTable(std::vector<std::pair<std::string, T>> entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    values_.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i == 0 || entries[i].first != entries[i - 1].first) {
        text_begin_.push_back(static_cast<uint32_t>(text_.size()));
        values_begin_.push_back(static_cast<uint32_t>(values_.size()));
        text_ += entries[i].first;
      }
      values_.push_back(entries[i].second);
    }
    text_begin_.push_back(static_cast<uint32_t>(text_.size()));
    values_begin_.push_back(static_cast<uint32_t>(values_.size()));
    text_.shrink_to_fit();
  }

  // The values under the stem, or an empty list.
  std::span<const T> find(std::string_view stem) const {
    size_t lo = 0, hi = stems();
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (stem_at(mid) < stem)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo == stems() || stem_at(lo) != stem) return {};
    return {values_.data() + values_begin_[lo], values_begin_[lo + 1] - values_begin_[lo]};
  }

  size_t stems() const { return text_begin_.empty() ? 0 : text_begin_.size() - 1; }

 private:
  std::string_view stem_at(size_t i) const {
    return std::string_view(text_).substr(text_begin_[i], text_begin_[i + 1] - text_begin_[i]);
  }

  std::string text_;
  std::vector<uint32_t> text_begin_;
  std::vector<uint32_t> values_begin_;
  std::vector<T> values_;
};

}  // namespace vk::realm::best
