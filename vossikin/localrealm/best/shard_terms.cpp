/*
 * Builds the lookup tables that one shard gives the ranking, and answers from the read-ahead part
 * of them. Vocabulary words and label words pass through the same fold_word, so one stem finds
 * both. Long rows are copied end to end into frequent_lists_, with frequent_begin_ marking where
 * each symbol's share starts. The binary search in frequent_occurrences depends on build adding
 * symbols in ascending order.
 */
#include "shard_terms.h"

#include <algorithm>

#include "term_folding.h"
#include "vk/text.h"

namespace vk::realm::best {

ShardTerms ShardTerms::build(const vk::shard::ShardDecoder& shard) {
  ShardTerms terms;
  shard.rows_ascend();  // decided here, once, rather than by the first search that needs it
  TermFolder folder;
  const auto& vocab = shard.vocab();
  std::vector<std::pair<std::string, uint32_t>> symbols;
  for (size_t id = 0; id < vocab.size(); ++id) {
    const std::string_view surface = vocab[id];
    // Only words take part; a vocabulary entry that is not UTF-8 can match nothing.
    if (!vk::text::is_valid_utf8(surface) || !is_word_token(surface)) continue;
    symbols.emplace_back(fold_word(folder, surface), static_cast<uint32_t>(id));
  }
  terms.symbols_by_stem = StemTable<uint32_t>(std::move(symbols));
  const auto& docs = shard.docs();
  terms.title_words.assign(docs.size(), 0);
  std::vector<std::pair<std::string, vk::shard::DocumentOccurrences>> titles;
  for (size_t d = 0; d < docs.size(); ++d) {
    const std::string& label = docs[d].label;
    if (!vk::text::is_valid_utf8(label)) continue;
    // Entries from this index on belong to the current document, so the search below cannot merge
    // a stem into another document's entry. The label "Barriers, barrier" counts two words in
    // title_words and adds one entry with count 2.
    const size_t first = titles.size();
    for (std::string_view token : vk::text::tok(label)) {
      if (!is_word_token(token)) continue;
      ++terms.title_words[d];
      std::string stem = fold_word(folder, token);
      // A stem twice in one title: one entry counting both.
      auto same = std::find_if(titles.begin() + static_cast<std::ptrdiff_t>(first), titles.end(),
                               [&](const auto& e) { return e.first == stem; });
      if (same != titles.end()) {
        ++same->second.count;
      } else {
        titles.emplace_back(std::move(stem), vk::shard::DocumentOccurrences{static_cast<uint32_t>(d), 1});
      }
    }
  }
  // Entries go in by ascending document, and the table keeps that order per stem.
  terms.titles_by_stem = StemTable<vk::shard::DocumentOccurrences>(std::move(titles));

  for (uint32_t id = 0; id < vocab.size(); ++id) {
    if (shard.posting_count(id) < kFrequentRow || !is_word_token(vocab[id])) continue;
    const auto list = shard.occurrences_by_document(id);
    terms.frequent_symbols_.push_back(id);
    // The start is noted before the list goes in: lists of 3 and 5 documents give starts 0 and 3,
    // and the closing 8 added after the loop marks where the last list ends.
    terms.frequent_begin_.push_back(static_cast<uint32_t>(terms.frequent_lists_.size()));
    terms.frequent_lists_.insert(terms.frequent_lists_.end(), list.begin(), list.end());
  }
  terms.frequent_begin_.push_back(static_cast<uint32_t>(terms.frequent_lists_.size()));
  terms.frequent_lists_.shrink_to_fit();
  return terms;
}

std::span<const vk::shard::DocumentOccurrences> ShardTerms::frequent_occurrences(uint32_t symbol) const {
  const auto it = std::lower_bound(frequent_symbols_.begin(), frequent_symbols_.end(), symbol);
  // An empty span also stands for a row too short to be read ahead, so it does not mean that the
  // symbol is absent from the shard.
  if (it == frequent_symbols_.end() || *it != symbol) return {};
  const size_t i = static_cast<size_t>(it - frequent_symbols_.begin());
  return {frequent_lists_.data() + frequent_begin_[i], frequent_begin_[i + 1] - frequent_begin_[i]};
}

}  // namespace vk::realm::best
