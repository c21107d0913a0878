#include "vk/tsk/encoder.h"

#include <algorithm>
#include <cstdint>
#include <queue>
#include <unordered_map>
#include <vector>

#include "vk/crypto.h"
#include "vk/errors.h"
#include "vk/tsk/crypto_tsk.h"
#include "vk/tsk/encoder_detail.h"
#include "vk/tsk/tskformat.h"

namespace vk::tsk {

namespace detail {

namespace {

constexpr uint32_t kEscapeSlots = 32;  // ids 0..15 high nibbles, 16..31 low nibbles
constexpr size_t kMinUses = 3;         // an entry pays for itself from three uses on
constexpr size_t kSampleWhole = 2u << 20;
constexpr size_t kSampleChunk = 64u << 10;
constexpr int32_t kBreak = -1;  // a byte left to escapes, or a seam between sample chunks
constexpr int32_t kDead = -2;   // merged into its left neighbour

// The bytes that learning looks at: all of a small source, evenly spaced chunks of a large one.
std::vector<std::string_view> sample_of(std::string_view source) {
  if (source.size() <= kSampleWhole) return {source};
  std::vector<std::string_view> chunks;
  const size_t count = kSampleWhole / kSampleChunk;
  const size_t stride = (source.size() - kSampleChunk) / (count - 1);
  for (size_t i = 0; i < count; ++i) chunks.push_back(source.substr(i * stride, kSampleChunk));
  return chunks;
}

uint64_t pair_key(int32_t a, int32_t b) { return (uint64_t(uint32_t(a)) << 32) | uint32_t(b); }

// Byte-pair learning over a linked list of symbols, with pair counts kept up to date
// as each merge rewrites its occurrences.
class PairLearner {
 public:
  PairLearner(const std::vector<std::string_view>& chunks, const std::vector<int32_t>& symbol_of_byte,
              std::vector<std::string>& vocab)
      : vocab_(vocab) {
    for (std::string_view chunk : chunks) {
      for (unsigned char c : chunk) sym_.push_back(symbol_of_byte[c]);
      sym_.push_back(kBreak);
    }
    const auto n = static_cast<int32_t>(sym_.size());
    prev_.resize(n);
    next_.resize(n);
    for (int32_t i = 0; i < n; ++i) {
      prev_[i] = i - 1;
      next_[i] = i + 1 < n ? i + 1 : -1;
    }
    for (int32_t i = 0; i + 1 < n; ++i) add(i, sym_[i], sym_[i + 1]);
  }

  // Merges the most frequent pair until `max_vocab` symbols exist or no pair is worth it.
  void run(size_t max_vocab) {
    while (vocab_.size() < max_vocab && !heap_.empty()) {
      auto [count, key] = heap_.top();
      heap_.pop();
      auto it = pairs_.find(key);
      if (it == pairs_.end() || it->second.count != count) continue;  // stale entry
      if (count < kMinUses) break;
      const auto a = static_cast<int32_t>(key >> 32), b = static_cast<int32_t>(key & 0xFFFFFFFF);
      if (vocab_[a].size() + vocab_[b].size() > 0xFFFF) {
        it->second.count = 0;
        continue;
      }
      merge(a, b);
    }
  }

 private:
  struct Pair {
    size_t count = 0;
    std::vector<int32_t> starts;  // may hold positions that no longer start this pair
  };

  void add(int32_t pos, int32_t a, int32_t b) {
    if (a < 0 || b < 0) return;
    Pair& p = pairs_[pair_key(a, b)];
    p.starts.push_back(pos);
    heap_.emplace(++p.count, pair_key(a, b));
  }

  void remove(int32_t a, int32_t b) {
    if (a < 0 || b < 0) return;
    auto it = pairs_.find(pair_key(a, b));
    if (it == pairs_.end() || it->second.count == 0) return;
    heap_.emplace(--it->second.count, it->first);
  }

  void merge(int32_t a, int32_t b) {
    const auto c = static_cast<int32_t>(vocab_.size());
    vocab_.push_back(vocab_[a] + vocab_[b]);
    std::vector<int32_t> starts = std::move(pairs_[pair_key(a, b)].starts);
    pairs_.erase(pair_key(a, b));
    std::sort(starts.begin(), starts.end());  // left to right, so runs like "aaa" merge as text reads
    for (int32_t p : starts) {
      if (sym_[p] != a) continue;
      const int32_t q = next_[p];
      if (q < 0 || sym_[q] != b) continue;
      const int32_t left = prev_[p], right = next_[q];
      if (left >= 0) {
        remove(sym_[left], a);
        add(left, sym_[left], c);
      }
      if (right >= 0) {
        remove(b, sym_[right]);
        add(p, c, sym_[right]);
      }
      sym_[p] = c;
      sym_[q] = kDead;
      next_[p] = right;
      if (right >= 0) prev_[right] = p;
    }
  }

  std::vector<std::string>& vocab_;
  std::vector<int32_t> sym_, prev_, next_;
  std::unordered_map<uint64_t, Pair> pairs_;
  std::priority_queue<std::pair<size_t, uint64_t>> heap_;
};

// A trie of the vocabulary for greedy longest-match cutting.
class Trie {
 public:
  explicit Trie(const std::vector<std::string>& vocab) : root_(256, -1) {
    terminal_.push_back(-1);  // node 0: the root
    for (size_t v = 0; v < vocab.size(); ++v) {
      int32_t node = 0;
      for (unsigned char c : vocab[v]) node = child_or_new(node, c);
      terminal_[node] = static_cast<int32_t>(v);
    }
  }

  // The vocabulary symbol of the longest entry at the start of `s`, and its length; -1 when none.
  std::pair<int32_t, size_t> longest(std::string_view s) const {
    int32_t best = -1;
    size_t best_len = 0;
    int32_t node = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      node = child(node, static_cast<unsigned char>(s[i]));
      if (node < 0) break;
      if (terminal_[node] >= 0) {
        best = terminal_[node];
        best_len = i + 1;
      }
    }
    return {best, best_len};
  }

 private:
  int32_t child(int32_t node, unsigned char c) const {
    if (node == 0) return root_[c];
    auto it = edges_.find((uint64_t(node) << 8) | c);
    return it == edges_.end() ? -1 : it->second;
  }

  int32_t child_or_new(int32_t node, unsigned char c) {
    int32_t found = child(node, c);
    if (found >= 0) return found;
    const auto fresh = static_cast<int32_t>(terminal_.size());
    terminal_.push_back(-1);
    if (node == 0) {
      root_[c] = fresh;
    } else {
      edges_.emplace((uint64_t(node) << 8) | c, fresh);
    }
    return fresh;
  }

  std::vector<int32_t> root_;
  std::unordered_map<uint64_t, int32_t> edges_;
  std::vector<int32_t> terminal_;
};

}  // namespace

Lang1Encoding encode_lang1(std::string_view source, size_t max_codebook) {
  // Bytes used often enough get a symbol; the rest are spelled with nibble escapes.
  std::vector<size_t> uses(256, 0);
  for (unsigned char c : source) ++uses[c];
  std::vector<std::string> vocab;
  std::vector<int32_t> symbol_of_byte(256, kBreak);
  for (int b = 0; b < 256 && vocab.size() < max_codebook; ++b) {
    if (uses[b] >= kMinUses) {
      symbol_of_byte[b] = static_cast<int32_t>(vocab.size());
      vocab.emplace_back(1, static_cast<char>(b));
    }
  }
  if (!vocab.empty()) PairLearner(sample_of(source), symbol_of_byte, vocab).run(max_codebook);

  // Cut the whole source greedily, then number only the entries that were used.
  const Trie trie(vocab);
  std::vector<int32_t> cut;  // vocabulary symbol, or -1 - byte for an escaped byte
  cut.reserve(source.size());
  for (size_t i = 0; i < source.size();) {
    auto [symbol, len] = trie.longest(source.substr(i, 0xFFFF));
    if (symbol < 0) {
      cut.push_back(-1 - static_cast<unsigned char>(source[i]));
      i += 1;
    } else {
      cut.push_back(symbol);
      i += len;
    }
  }
  std::vector<int32_t> id_of(vocab.size(), -1);
  Lang1Encoding result;
  result.escape_slots = kEscapeSlots;
  uint32_t next_id = kEscapeSlots;
  for (int32_t s : cut)
    if (s >= 0 && id_of[s] < 0) id_of[s] = static_cast<int32_t>(next_id++);
  for (size_t v = 0; v < vocab.size(); ++v)
    if (id_of[v] >= 0) result.codebook.emplace(id_of[v], std::move(vocab[v]));
  result.tile_ids.reserve(cut.size());
  for (int32_t s : cut) {
    if (s >= 0) {
      result.tile_ids.push_back(static_cast<uint16_t>(id_of[s]));
    } else {
      const auto byte = static_cast<uint16_t>(-1 - s);
      result.tile_ids.push_back(byte >> 4);
      result.tile_ids.push_back(16 + (byte & 15));
    }
  }
  return result;
}

}  // namespace detail

std::string encode_tsk_bytes(std::string_view source_bytes, std::string_view source_name,
                             const EncodeOptions& options) {
  if (options.language != LANG_1 && options.language != LANG_2)
    throw InvalidArgument("The encoder writes language 1 or 2, not " + std::to_string(options.language));
  if (options.grid_cols < 0 || options.grid_cols > 0xFFFF)
    throw InvalidArgument("The grid width must be between 0 and 65535, not " + std::to_string(options.grid_cols));
  const bool encrypted = options.passphrase.has_value();
  if (encrypted && options.passphrase->empty()) throw InvalidArgument("An encrypted .tsk needs a non-empty passphrase");

  Codebook codebook;
  TileIds tiles;
  uint32_t escape_slots = 0;
  if (options.language == LANG_2) {
    std::vector<bool> used(256, false);
    tiles.resize(source_bytes.size());
    for (size_t i = 0; i < source_bytes.size(); ++i) {
      const auto b = static_cast<unsigned char>(source_bytes[i]);
      used[b] = true;
      tiles[i] = b;
    }
    for (int b = 0; b < 256; ++b)
      if (used[b]) codebook.emplace(b, std::string(1, static_cast<char>(b)));
  } else {
    // Encrypted files permute ids below 12288 only; the escapes take the first 32.
    const size_t id_limit = encrypted ? 12288 : 65536;
    detail::Lang1Encoding lang1 = detail::encode_lang1(source_bytes, id_limit - 32);
    codebook = std::move(lang1.codebook);
    tiles = std::move(lang1.tile_ids);
    escape_slots = lang1.escape_slots;
  }

  int language = options.language;
  std::optional<std::string> salt;
  if (encrypted) {
    language = options.language == LANG_2 ? LANG_2E : LANG_1E;
    salt = generate_salt();
    tiles = apply_permutation(tiles, derive_permutation(*options.passphrase, *salt, language == LANG_2E ? 256 : 12288));
  }
  const crypto::Digest digest = crypto::sha256(source_bytes);
  return tsk_bytes(source_name, source_bytes.size(), digest, tiles.size(), static_cast<uint64_t>(options.grid_cols),
                   escape_slots, codebook, tiles, language, salt);
}

}  // namespace vk::tsk
