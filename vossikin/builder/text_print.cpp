/*
 * Reduces a token list to a fingerprint that ignores punctuation and spacing. One running hash
 * depends on the words and their order; the optional bag of per-word hashes ignores order and lets
 * bag_overlap measure partial likeness.
 */
#include "vk/builder/text_print.h"

#include <algorithm>

#include "vk/text.h"

namespace vk::builder {

namespace {

constexpr uint64_t kFnvOffset = 1469598103934665603ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

uint64_t fnv(std::string_view s, uint64_t h = kFnvOffset) {
  for (unsigned char c : s) h = (h ^ c) * kFnvPrime;
  return h;
}

// Judges a token by its first character only.
bool is_word_token(std::string_view token) {
  if (token.empty()) return false;
  const unsigned char c = static_cast<unsigned char>(token.front());
  if (c < 0x80) return std::isalnum(c) || c == '_';
  size_t at = 0;
  return vk::text::char_class(vk::text::next_code_point(token, at)) == vk::text::CharClass::Word;
}

}  // namespace

TextPrint text_print(std::span<const std::string_view> tokens, bool with_bag) {
  TextPrint print;
  print.words_hash = kFnvOffset;
  for (std::string_view t : tokens) {
    if (!is_word_token(t)) continue;
    ++print.word_count;
    // The extra step marks the word boundary, so "ab", "c" and "a", "bc" do not feed the hash
    // alike.
    print.words_hash = fnv(t, print.words_hash) * kFnvPrime + 0x1f;
    if (with_bag) print.bag.push_back(fnv(t));
  }
  std::sort(print.bag.begin(), print.bag.end());
  return print;
}

// Both bags must be sorted; repeats count. {1,1,2} and {1,2,3} share 2 of 3. Dividing by the
// smaller size gives 1 when one bag contains the other.
double bag_overlap(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  if (a.empty() || b.empty()) return 0;
  size_t i = 0, j = 0, common = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] < b[j])
      ++i;
    else if (b[j] < a[i])
      ++j;
    else {
      ++common;
      ++i;
      ++j;
    }
  }
  return static_cast<double>(common) / static_cast<double>(std::min(a.size(), b.size()));
}

}  // namespace vk::builder
