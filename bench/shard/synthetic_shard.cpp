/*
 * Builds a benchmark shard from a spec by working on vocabulary indices first and strings last.
 * write_synthetic_shard fills a list of word indices, shuffles it, draws a separator for each
 * slot, adjusts neighbours to plant the phrases, then feeds alternating words and separators to a
 * ShardWriter, one document at a time. spec.txt is written after the writer has finished, and
 * holds_synthetic_shard compares that text with the spec it is asked about. synthetic_phrases
 * rebuilds the planted phrases from the same word functions, so it needs no access to the shard.
 */
#include "synthetic_shard.h"

#include <algorithm>
#include <random>
#include <span>
#include <stdexcept>
#include <string_view>

#include "vk/fs.h"
#include "vk/shard/shard_writer.h"

namespace vk::bench {

namespace {

// Writes n in base 26 with 'a' as zero, most significant letter first: letters(27, 5) is "aaabb".
// Digits beyond width are dropped, so results are distinct only for n below 26^width.
std::string letters(uint64_t n, int width) {
  std::string s(static_cast<size_t>(width), 'a');
  for (int i = width - 1; i >= 0; --i, n /= 26) s[static_cast<size_t>(i)] = static_cast<char>('a' + n % 26);
  return s;
}

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

// A unique word of 5 to 9 letters: a fixed-width id then a few letters of its hash.
std::string general_word(uint64_t id) {
  // mix maps 0 to 0, so the id is shifted by one to give word 0 a scrambled hash too.
  const uint64_t h = mix(id + 1);
  // The five-letter prefix alone keeps words distinct for ids below 26^5; the tail of 0 to 4
  // letters only varies their length.
  return letters(id, 5) + letters(h >> 8, static_cast<int>(h % 5));
}

// This text is the identity of a shard: a spec field left out here could change without
// holds_synthetic_shard noticing.
std::string describe(const SyntheticShardSpec& spec) {
  return std::to_string(spec.tokens) + " " + std::to_string(spec.symbols) + " " + std::to_string(spec.documents) + " " +
         std::to_string(spec.rare_words) + " " + std::to_string(spec.rare_count) + " " +
         std::to_string(spec.phrase_hits) + "\n";
}

// Nine letters, distinct for r below 26^4. Among general words, only id 26^5 - 1 starts with the
// same five letters.
std::string rare_word(uint32_t r) { return "zzzzz" + letters(r, 4); }

}  // namespace

bool holds_synthetic_shard(const std::filesystem::path& dir, const SyntheticShardSpec& spec) {
  std::error_code ec;
  // The error_code overload makes a failed lookup count as "not there" instead of throwing.
  if (!std::filesystem::exists(dir / "spec.txt", ec)) return false;
  return vk::fs::read_file(dir / "spec.txt") == describe(spec);
}

std::vector<std::string> synthetic_phrases(const SyntheticShardSpec& spec) {
  std::vector<std::string> phrases;
  // general_word(0) must stay the word that write_synthetic_shard plants as `common`, and the
  // space its separator 0.
  for (uint32_t r = 0; r < spec.rare_words; ++r) phrases.push_back(rare_word(r) + " " + general_word(0));
  return phrases;
}

void write_synthetic_shard(const std::filesystem::path& dir, const SyntheticShardSpec& spec) {
  const std::vector<std::string> separators = {" ", "\n", ",", "-"};
  const std::vector<double> separator_odds = {0.85, 0.05, 0.05, 0.05};
  // An odd token count rounds down: 7 tokens give 3 slots, hence 6 tokens written.
  const uint64_t slots = spec.tokens / 2;  // word, separator, word, separator, ...
  const uint64_t rare_slots = uint64_t{spec.rare_words} * spec.rare_count;
  // Leaves at least one general word and keeps the unsigned subtraction below from wrapping. The
  // defaults give 1,000,000 - 4 - 200 = 999,796 general words.
  if (spec.symbols < separators.size() + spec.rare_words + 1) throw std::invalid_argument("too few symbols");
  const uint64_t general = spec.symbols - separators.size() - spec.rare_words;
  if (general + rare_slots > slots) throw std::invalid_argument("too few tokens for the vocabulary and rare words");
  if (general > 26ULL * 26 * 26 * 26 * 26) throw std::invalid_argument("too many symbols");

  // General words come first and rare ones after, which is what lets is_rare test an index with
  // one comparison. The token views point into these strings, so the vector must not change once
  // documents are being built.
  std::vector<std::string> words;
  words.reserve(general + spec.rare_words);
  for (uint64_t g = 0; g < general; ++g) words.push_back(general_word(g));
  for (uint32_t r = 0; r < spec.rare_words; ++r) words.push_back(rare_word(r));
  const auto first_rare = static_cast<uint32_t>(general);
  const uint32_t common = 0;  // the most frequent word

  // Every general word once, every rare word rare_count times, the rest Zipf (s = 1).
  std::mt19937_64 rng(20240601);
  std::vector<uint32_t> stream_words;
  stream_words.reserve(slots);
  for (uint64_t g = 0; g < general; ++g) stream_words.push_back(static_cast<uint32_t>(g));
  for (uint32_t r = 0; r < spec.rare_words; ++r)
    stream_words.insert(stream_words.end(), spec.rare_count, first_rare + r);
  // The running sums are left unnormalised and the draw covers 0 to sum instead. With three words
  // they are 1, 1.5 and 1.83, so a draw of 1.2 picks index 1. The min below guards against a draw
  // that rounds up to sum itself.
  std::vector<double> cdf(general);
  double sum = 0;
  for (uint64_t g = 0; g < general; ++g) cdf[g] = sum += 1.0 / static_cast<double>(g + 1);
  std::uniform_real_distribution<double> unit(0.0, sum);
  while (stream_words.size() < slots) {
    const auto at = std::upper_bound(cdf.begin(), cdf.end(), unit(rng)) - cdf.begin();
    stream_words.push_back(static_cast<uint32_t>(std::min<int64_t>(at, static_cast<int64_t>(general) - 1)));
  }
  std::shuffle(stream_words.begin(), stream_words.end(), rng);
  std::vector<uint8_t> separator_of(slots);
  std::discrete_distribution<int> pick_separator(separator_odds.begin(), separator_odds.end());
  for (uint8_t& s : separator_of) s = static_cast<uint8_t>(pick_separator(rng));

  // Occurrences left of each word, kept up to date while planting so that no word is replaced out
  // of the vocabulary.
  std::vector<uint64_t> count(words.size(), 0);
  for (uint32_t w : stream_words) ++count[w];
  auto is_rare = [&](uint32_t w) { return w >= first_rare; };
  // No "{rare} {common}" by chance; then exactly phrase_hits of them per rare word.
  for (uint64_t i = 0; i + 1 < slots; ++i) {
    // Changing the separator from space to newline breaks the phrase without altering any word
    // count.
    if (is_rare(stream_words[i]) && stream_words[i + 1] == common && separator_of[i] == 0) separator_of[i] = 1;
  }
  std::vector<uint32_t> planted(spec.rare_words, 0);
  for (uint64_t i = 0; i + 1 < slots; ++i) {
    const uint32_t w = stream_words[i], next = stream_words[i + 1];
    // Only a general word that occurs elsewhere may be overwritten: replacing a rare one would
    // change its fixed frequency, and replacing a last occurrence would lose a symbol.
    if (!is_rare(w) || planted[w - first_rare] >= spec.phrase_hits || is_rare(next) || next == common ||
        count[next] < 2) {
      continue;
    }
    --count[next];
    ++count[common];
    stream_words[i + 1] = common;
    separator_of[i] = 0;
    ++planted[w - first_rare];
  }

  vk::shard::ShardWriter writer;
  // Tokens arrive in pairs, so a document can exceed this by one: a target of 5 flushes at 6. The
  // floor of 1 covers specs with more documents than tokens.
  const uint64_t per_document = std::max<uint64_t>(spec.tokens / spec.documents, 1);
  std::vector<std::string_view> tokens;
  tokens.reserve(per_document);
  uint64_t document = 0;
  auto flush = [&] {
    writer.add_document_tokens("Document " + std::to_string(++document), tokens);
    tokens.clear();
  };
  for (uint64_t i = 0; i < slots; ++i) {
    tokens.push_back(words[stream_words[i]]);
    tokens.push_back(separators[separator_of[i]]);
    if (tokens.size() >= per_document) flush();
  }
  if (!tokens.empty()) flush();
  // Checked before finish, so a mismatch leaves no spec.txt written by this call.
  if (writer.symbols() != spec.symbols) throw std::logic_error("the synthetic vocabulary came out the wrong size");
  writer.finish(dir);
  vk::fs::write_file(dir / "spec.txt", describe(spec));
}

}  // namespace vk::bench
