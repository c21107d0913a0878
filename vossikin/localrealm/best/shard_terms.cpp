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
  return terms;
}

}  // namespace vk::realm::best
