// Telling documents that say the same thing apart from those that do not: a print of a
// document's words, blind to white space, punctuation and markup.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vk::builder {

struct TextPrint {
  uint64_t words_hash = 0;  // of the word tokens in order; equal for the same words
  int64_t word_count = 0;
  std::vector<uint64_t> bag;  // each word's hash, sorted; filled only when asked for
};

// From a document's tokens (as the surface tokenizer cuts them).
TextPrint text_print(std::span<const std::string_view> tokens, bool with_bag);

// The share of the smaller bag's words that the other bag holds too (counted with
// multiplicity), from 0 to 1; 0 when either is empty.
double bag_overlap(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

}  // namespace vk::builder
