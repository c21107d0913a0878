/*
 * Tells word tokens from the rest, recognises words too common to rank by, and brings words to the
 * form in which they are compared. fold_word lower-cases first and then hands the result to
 * TermFolder::stem, which expects lower case. A TermFolder owns one libstemmer handle from
 * construction to destruction, and every stem call reuses that handle's output buffer.
 */
#include "term_folding.h"

#include <libstemmer.h>

#include <algorithm>
#include <array>
#include <new>

#include "vk/realm/local_realm.h"
#include "vk/text.h"

namespace vk::realm::best {

bool is_word_token(std::string_view token) {
  if (token.empty()) return false;
  // TOK cuts maximal runs of one class, so the first code point tells the class.
  size_t at = 0;
  return vk::text::char_class(vk::text::next_code_point(token, at)) == vk::text::CharClass::Word;
}

namespace {

// Sorted, so that lookup is a binary search. Besides the keyword search's stop words:
// pronouns, auxiliaries, question words and connectives that questions are made of.
constexpr std::array<std::string_view, 120> kFunctionWords = {
    "about",   "after",  "all",     "also",  "am",    "an",     "and",  "any",   "are",   "as",     "at",    "be",
    "been",    "before", "being",   "both",  "but",   "by",     "can",  "could", "did",   "do",     "does",  "doing",
    "done",    "each",   "else",    "etc",   "even",  "ever",   "for",  "from",  "get",   "gets",   "got",   "had",
    "has",     "have",   "having",  "he",    "her",   "here",   "him",  "his",   "how",   "i",      "if",    "in",
    "into",    "is",     "it",      "its",   "just",  "let",    "me",   "might", "more",  "most",   "much",  "must",
    "my",      "no",     "nor",     "not",   "now",   "of",     "off",  "on",    "once",  "one",    "only",  "or",
    "other",   "our",    "out",     "over",  "own",   "please", "same", "shall", "she",   "should", "so",    "some",
    "such",    "than",   "that",    "the",   "their", "them",   "then", "there", "these", "they",   "this",  "those",
    "through", "to",     "too",     "under", "until", "up",     "us",   "very",  "was",   "we",     "were",  "what",
    "when",    "where",  "whether", "which", "while", "who",    "whom", "why",   "will",  "with",   "would", "you",
};

}  // namespace

// Both lookups compare exact bytes, so the word must come lower-cased and not yet stemmed: "the"
// is found, "The" is not. STOP is scanned from end to end, which asks nothing of its order.
bool is_ranking_stop_word(std::string_view lower) {
  if (std::binary_search(kFunctionWords.begin(), kFunctionWords.end(), lower)) return true;
  return std::find(STOP.begin(), STOP.end(), lower) != STOP.end();
}

TermFolder::TermFolder() : stemmer_(sb_stemmer_new("english", "UTF_8")) {
  if (stemmer_ == nullptr) throw std::bad_alloc();
}

TermFolder::~TermFolder() { sb_stemmer_delete(stemmer_); }

std::string TermFolder::stem(std::string_view lower) {
  const sb_symbol* out =
      sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(lower.data()), static_cast<int>(lower.size()));
  if (out == nullptr) throw std::bad_alloc();
  // The stemmer owns the buffer and overwrites it on the next call, so the stem is copied out
  // here. Its length is that of the latest call and must be read before another one.
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(sb_stemmer_length(stemmer_)));
}

std::string fold_word(TermFolder& folder, std::string_view word) {
  std::string lower = vk::text::to_lower(word);
  // The limit counts bytes after lower-casing: 64 bytes are still stemmed, 65 are not, and 33
  // two-byte letters already pass it.
  if (lower.size() > kLongestStemmedWord) return lower;
  return folder.stem(lower);
}

}  // namespace vk::realm::best
