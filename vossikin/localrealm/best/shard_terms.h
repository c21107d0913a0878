// What the best-passages ranking needs of one shard beyond its inverted index: which
// symbols share a stem, and which document titles hold which stems. Built from the
// vocabulary and the labels the first time a best-passages search meets the shard.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stem_table.h"
#include "vk/shard/shard_decoder.h"

namespace vk::realm::best {

struct ShardTerms {
  // Stem → the word symbols of the vocabulary that fold to it.
  StemTable<uint32_t> symbols_by_stem;
  // Stem → the documents (indexes, ascending) whose label holds a word folding to it,
  // with the number of such words in the label.
  StemTable<vk::shard::DocumentOccurrences> titles_by_stem;
  // Words in each document's label.
  std::vector<uint32_t> title_words;
  // The per-document occurrences of every symbol with a long row, read once here so that
  // a common word costs a search no more than a rare one.
  std::span<const vk::shard::DocumentOccurrences> frequent_occurrences(uint32_t symbol) const;

  // Rows at least this long are read ahead into frequent_occurrences.
  static constexpr size_t kFrequentRow = 512;

  static ShardTerms build(const vk::shard::ShardDecoder& shard);

 private:
  std::vector<uint32_t> frequent_symbols_;  // ascending
  std::vector<uint32_t> frequent_begin_;    // into frequent_lists_, one more than symbols
  std::vector<vk::shard::DocumentOccurrences> frequent_lists_;
};

}  // namespace vk::realm::best
