// Reads one shard directory (seq.bin, pos.bin, offs.bin, meta.json) and answers the five
// questions a shard can answer: translate, lookup, decode, doc_of and recall.
//
// A decoder never changes after construction; any number of threads may use one at once.
// Loading does not validate the data: an operation that meets a value breaking the shard
// format's rules (a symbol id beyond the vocabulary, a posting beyond the stream, a short
// or decreasing row index, document starts out of order) throws ShardFormatError and never
// reads outside an array.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vk/errors.h"
#include "vk/shard/recall_hit.h"
#include "vk/shard/symbol_index.h"
#include "vk/shard/u32_array.h"

namespace vk::shard {

// Shard data that breaks the format's rules (size, metadata shape or invariants).
struct ShardFormatError : vk::Error {
  using vk::Error::Error;
};

// The four files of a shard directory, in loading order.
inline constexpr const char* SHARD_FILES[] = {"seq.bin", "pos.bin", "offs.bin", "meta.json"};

struct ShardDocument {
  int64_t start = 0;  // stream position at which the document begins
  std::string label;  // its title
};

// The document a stream position belongs to and the half-open range it covers. `label`
// points into the decoder that answered.
struct DocRange {
  std::string_view label;
  int64_t start = 0;
  int64_t end = 0;
};

class ShardDecoder {
 public:
  // Loads seq.bin, pos.bin, offs.bin and meta.json, in that order. Throws vk::FileError
  // naming the first file that is missing or unreadable, ShardFormatError for a .bin size
  // that is not a multiple of 4 or a meta.json of the wrong shape, vk::JsonDecodeError for
  // a meta.json that is not UTF-8 JSON, vk::KeyMissing when it lacks `vocab` or `docs`.
  explicit ShardDecoder(std::filesystem::path dir = ".");

  ShardDecoder(const ShardDecoder&) = delete;
  ShardDecoder& operator=(const ShardDecoder&) = delete;
  ShardDecoder(ShardDecoder&&) noexcept = default;
  ShardDecoder& operator=(ShardDecoder&&) noexcept = default;

  // ---- Fields --------------------------------------------------------------------
  const std::filesystem::path& dir() const { return dir_; }
  const U32Array& seq() const { return seq_; }
  const U32Array& pos() const { return pos_; }
  const U32Array& offs() const { return offs_; }
  const std::vector<std::string_view>& vocab() const { return vocab_; }
  const std::vector<ShardDocument>& docs() const { return docs_; }
  const std::vector<int64_t>& doc_starts() const { return doc_starts_; }
  const SymbolIndex& ident() const { return ident_; }
  int64_t total() const { return static_cast<int64_t>(seq_.size()); }
  int64_t papers() const { return papers_; }

  // ---- Operations ----------------------------------------------------------------
  // The vocabulary entry of `id`; vk::InvalidArgument when id is outside 0 … V − 1.
  std::string translate(int64_t id) const;

  // The id of exactly this surface string (no normalisation), or nothing.
  std::optional<uint32_t> lookup(std::string_view surface) const;

  // The text of stream positions a ≤ p < b, with a raised to 0 and b lowered to total.
  std::string decode(int64_t a, int64_t b) const;

  // The last document whose start is at or before p (the first document for positions
  // before every start). ShardFormatError when the shard has no documents or when
  // their starts do not ascend.
  DocRange doc_of(int64_t p) const;

  // The verbatim occurrences of the phrase, in index-row order, at most `max_hits`
  // (at least 1), each with up to `pad` tokens of context on either side, cut at the
  // edges of the document in which the match starts. Nothing found (an empty phrase, a
  // token missing from the vocabulary) is an empty list; vk::InvalidArgument for
  // max_hits < 1 or a phrase that is not UTF-8.
  std::vector<RecallHit> recall(std::string_view phrase, int64_t pad = 16, int64_t max_hits = 5) const;

 private:
  void append_decoded(std::string& out, int64_t a, int64_t b) const;
  // [offs[id], offs[id+1]) after checking the row index around `id`.
  std::pair<uint32_t, uint32_t> row_of(uint32_t id) const;

  std::filesystem::path dir_;
  U32Array seq_, pos_, offs_;
  std::unique_ptr<char[]> vocab_text_;  // meta.json unescaped in place: vocab_ points into it
  std::vector<std::string_view> vocab_;
  std::vector<ShardDocument> docs_;
  std::vector<int64_t> doc_starts_;
  SymbolIndex ident_;
  int64_t papers_ = 0;
  int64_t first_descending_doc_ = -1;  // index of a document starting before its predecessor
};

}  // namespace vk::shard
