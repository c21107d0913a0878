// Best passages: documents ranked by relevance to a question (inverse document frequency
// over the whole realm, length-normalised term frequency, title matches, closeness of the
// question's words), each with the part of the document that answers.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "shard_terms.h"
#include "vk/realm/best_tuning.h"
#include "vk/realm/records.h"
#include "vk/shard/shard_decoder.h"

namespace vk::realm::best {

class TermFolder;

// One content word of the question, as the ranking compares it.
struct QueryTerm {
  std::string stem;
  std::vector<std::string> surfaces;  // the question's spellings of it, as typed
  std::vector<std::string> lowers;    // the same, lower-cased
};

// The question's content words: word tokens that are not stop words, lower-case words
// of one letter left out, each stem once, in order of first appearance.
std::vector<QueryTerm> query_terms(std::string_view question, TermFolder& folder);

// One shard of the collection searched, with its stem index. A collection may join the
// shards of several realms: frequencies and mean lengths are those of the whole of it.
struct ShardRef {
  const vk::shard::ShardDecoder* shard;
  const ShardTerms* terms;
};

// A passage and the index of the shard (in the collection) it comes from.
struct RankedPassage {
  size_t shard = 0;
  Passage passage;
};

// The k best documents of the collection, best first, each with a passage of at most
// `snippet_positions` stream positions. Ties go to the earlier shard, then document.
std::vector<RankedPassage> rank(std::span<const ShardRef> shards, std::string_view question, int k,
                                int snippet_positions, const BestTuning& tuning);

}  // namespace vk::realm::best
