// Reads one shard directory (seq.bin, pos.bin, offs.bin, meta.json) and answers the five
// questions a shard can answer: translate, lookup, decode, doc_of and recall.
//
// A decoder never changes after construction; any number of threads may use one at once.
// Loading does not validate the data: an operation that meets a value breaking the shard
// format's rules (a symbol id beyond the vocabulary, a posting beyond the stream, a short
// or decreasing row index, document starts out of order) throws ShardFormatError and never
// reads outside an array.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vk/errors.h"
#include "vk/shard/recall_hit.h"
#include "vk/shard/symbol_index.h"
#include "vk/shard/vocabulary.h"
#include "vk/shard/word_array.h"

namespace vk::shard {

namespace detail {
struct ShardMeta;
}

// Shard data that breaks the format's rules (size, metadata shape or invariants).
struct ShardFormatError : vk::Error {
  using vk::Error::Error;
};

// The four files of a shard directory, in loading order.
inline constexpr const char* SHARD_FILES[] = {"seq.bin", "pos.bin", "offs.bin", "meta.json"};

// A shard whose three .bin arrays are read in place, in memory that `keeper` keeps alive
// (4-byte aligned, little-endian words), with its meta.json given as bytes.
struct ShardInPlace {
  std::filesystem::path name;  // stands for the shard directory in errors and dir()
  std::span<const uint32_t> seq, pos, offs;
  std::shared_ptr<const void> keeper;
  std::string_view meta_json;  // parsed when there is no lexicon
  // The shard's lexicon (see lexicon.h), read in place instead of parsing meta.json;
  // empty when there is none. The caller has checked that it describes this meta.json.
  std::string_view lexicon;
};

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

// How often a keyword search credits one document (by its index in the shard).
struct DocumentCredit {
  size_t doc = 0;
  int64_t count = 0;
};

// How often one symbol occurs in one document (by its index in the shard).
struct DocumentOccurrences {
  uint32_t doc = 0;
  uint32_t count = 0;
};

class ShardDecoder {
 public:
  // Loads seq.bin, pos.bin, offs.bin and meta.json, in that order. Throws vk::FileError
  // naming the first file that is missing or unreadable, ShardFormatError for a .bin size
  // that is not a multiple of 4 or a meta.json of the wrong shape, vk::JsonDecodeError for
  // a meta.json that is not UTF-8 JSON, vk::KeyMissing when it lacks `vocab` or `docs`.
  explicit ShardDecoder(std::filesystem::path dir = ".");
  // A shard read in place: nothing is copied but meta.json. Throws as above for a
  // meta.json of the wrong shape.
  explicit ShardDecoder(const ShardInPlace& shard);

  ShardDecoder(const ShardDecoder&) = delete;
  ShardDecoder& operator=(const ShardDecoder&) = delete;
  ShardDecoder(ShardDecoder&&) noexcept = default;
  ShardDecoder& operator=(ShardDecoder&&) noexcept = default;

  // ---- Fields --------------------------------------------------------------------
  const std::filesystem::path& dir() const { return dir_; }
  const Vocabulary& vocab() const { return vocab_; }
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

  // The text of the one position p (0 ≤ p < total), without a copy; ShardFormatError for
  // a symbol id outside the vocabulary, vk::InvalidArgument for p outside the stream.
  std::string_view token_at(int64_t p) const;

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

  // ---- The inverted index and the documents, checked ---------------------------
  // Row `id` of the index: every stream position of the symbol, in row order.
  // ShardFormatError when the row index is too short for `id`, decreases there, or
  // points past pos.bin.
  std::span<const uint32_t> postings(uint32_t id) const;
  // The length of that row, or 0 where postings(id) would fail.
  size_t posting_count(uint32_t id) const noexcept;

  // The half-open range of document i (0 ≤ i < docs().size()); vk::InvalidArgument
  // otherwise.
  DocRange document(size_t i) const;

  // The index of the document doc_of(p) gives, with the same checks.
  size_t document_index_of(int64_t p) const;

  // Keyword crediting: for each id in turn, the documents that its first `scan_cap`
  // postings fall in, each credited once per id (an id listed twice credits twice). A
  // document enters the list when it is first credited, so the list keeps first-credit
  // order. ShardFormatError for a posting past the stream or a damaged row index.
  std::vector<DocumentCredit> credit_documents(std::span<const uint32_t> ids, int64_t scan_cap) const;

  // Every document holding the symbol, by ascending index, with its number of
  // occurrences. One pass over the row that looks a document up only where the row
  // leaves the document met last, so a common symbol costs little more than reading
  // its row. Same errors as credit_documents.
  std::vector<DocumentOccurrences> occurrences_by_document(uint32_t id) const;

  // The symbol's positions p with a ≤ p < b, ascending.
  std::vector<uint32_t> positions_between(uint32_t id, int64_t a, int64_t b) const;

  // Whether every row of the index lists its positions in ascending order (what a
  // writer scanning the stream in order produces); decided by the first call that asks.
  bool rows_ascend() const;

 private:
  void append_decoded(std::string& out, int64_t a, int64_t b) const;
  std::string_view text_at(int64_t p) const;  // p inside the stream
  // [offs[id], offs[id+1]) after checking the row index around `id`.
  std::pair<uint32_t, uint32_t> row_of(uint32_t id) const;
  // The checks of doc_of: documents present, starts ascending.
  void require_documents(int64_t p) const;
  // The last document whose start is at or before p (else the first), searching
  // forward from document `from` when p lies at or after its start.
  size_t document_from(size_t from, int64_t p) const;
  uint32_t checked_posting(size_t k) const {
    const uint32_t p = pos_[k];
    if (p >= seq_.size()) [[unlikely]]
      throw_posting_past_stream(k);
    return p;
  }
  [[noreturn]] void throw_posting_past_stream(size_t k) const;

  std::filesystem::path dir_;
  void take_meta(detail::ShardMeta&& meta);
  void take_lexicon(std::string_view lexicon);
  void derive_document_starts();

  WordArray seq_, pos_, offs_;
  std::unique_ptr<char[]> vocab_text_;  // meta.json unescaped in place: vocab_ points into it
  Vocabulary vocab_;
  std::vector<ShardDocument> docs_;
  std::vector<int64_t> doc_starts_;
  SymbolIndex ident_;
  int64_t papers_ = 0;
  int64_t first_descending_doc_ = -1;  // index of a document starting before its predecessor
  // -1 until rows_ascend() has looked, then 0 or 1. Racing first calls compute the same.
  std::unique_ptr<std::atomic<int>> rows_ascend_ = std::make_unique<std::atomic<int>>(-1);
};

}  // namespace vk::shard
