#include "shard_terms.h"

#include "term_folding.h"
#include "vk/text.h"

namespace vk::realm::best {

ShardTerms ShardTerms::build(const vk::shard::ShardDecoder& shard) {
  ShardTerms terms;
  shard.rows_ascend();  // decided here, once, rather than by the first search that needs it
  TermFolder folder;
  const auto& vocab = shard.vocab();
  terms.symbols_by_stem.reserve(vocab.size() / 2);
  for (size_t id = 0; id < vocab.size(); ++id) {
    const std::string_view surface = vocab[id];
    // Only words take part; a vocabulary entry that is not UTF-8 can match nothing.
    if (!vk::text::is_valid_utf8(surface) || !is_word_token(surface)) continue;
    terms.symbols_by_stem[fold_word(folder, surface)].push_back(static_cast<uint32_t>(id));
  }
  const auto& docs = shard.docs();
  terms.title_words.assign(docs.size(), 0);
  for (size_t d = 0; d < docs.size(); ++d) {
    const std::string& label = docs[d].label;
    if (!vk::text::is_valid_utf8(label)) continue;
    for (std::string_view token : vk::text::tok(label)) {
      if (!is_word_token(token)) continue;
      ++terms.title_words[d];
      auto& list = terms.titles_by_stem[fold_word(folder, token)];
      if (!list.empty() && list.back().doc == d) {
        ++list.back().count;
      } else {
        list.push_back({static_cast<uint32_t>(d), 1});
      }
    }
  }
  return terms;
}

}  // namespace vk::realm::best
