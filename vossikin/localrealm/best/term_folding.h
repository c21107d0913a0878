// Words as the best-passages ranking compares them: fully lower-cased, then reduced to
// their English stem ("Barriers" and "barrier" both become "barrier").
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct sb_stemmer;

namespace vk::realm::best {

// Whether a TOK token is a word run (letters, numbers, the low line).
bool is_word_token(std::string_view token);

// Whether a lower-cased word carries no content of its own in a question: the keyword
// search's stop words and the other function words and question words of English.
bool is_ranking_stop_word(std::string_view lower);

// One stemmer: it keeps state between calls, so each thread makes its own.
class TermFolder {
 public:
  TermFolder();
  ~TermFolder();
  TermFolder(const TermFolder&) = delete;
  TermFolder& operator=(const TermFolder&) = delete;

  // The stem of an already lower-cased word (the word itself when the stemmer leaves it).
  std::string stem(std::string_view lower);

 private:
  sb_stemmer* stemmer_;
};

// Words longer than this are compared lower-cased but not stemmed: no English word is
// that long, and the stemmer's cost grows with the word.
inline constexpr size_t kLongestStemmedWord = 64;

// The stem of a word token: lower-cased, stemmed unless it is very long.
std::string fold_word(TermFolder& folder, std::string_view word);

}  // namespace vk::realm::best
