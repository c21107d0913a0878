// Writes shard directories: documents go in one at a time, cut into tokens; finish()
// writes seq.bin, pos.bin, offs.bin and meta.json. Symbol ids are numbered in the order
// the surface strings are first seen, index rows list positions in ascending order, and
// the stream holds nothing between documents.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vk::shard {

// A document's tokens numbered within the document: its distinct tokens in order of
// first appearance and the stream as indexes into them. Made on any thread, so that a
// shard only looks up each distinct token once per document.
struct DocumentSymbols {
  std::vector<std::string_view> distinct;
  std::vector<uint32_t> stream;
};
DocumentSymbols number_tokens(std::span<const std::string_view> tokens);

struct ShardWriteOptions {
  bool include_papers = true;  // write the `papers` key (the document count)
};

class ShardWriter {
 public:
  // Appends a document; its text is cut with the surface tokenizer. Throws
  // vk::InvalidArgument when the text or title is not valid UTF-8, vk::Error when the
  // stream would outgrow 32-bit positions.
  void add_document(std::string_view title, std::string_view text);

  // Appends a document already cut into tokens (each token a run the tokenizer would
  // cut; their concatenation is the document's text).
  void add_document_tokens(std::string_view title, std::span<const std::string_view> tokens);

  // Appends a document, or the part stream[from, to) of one, from its numbered tokens.
  // Throws like add_document_tokens, and vk::InvalidArgument for an index outside
  // `distinct`.
  void add_document_symbols(std::string_view title, const DocumentSymbols& symbols, size_t from, size_t to);

  // The id of a surface string, a new one when the shard has not seen it: ids are given
  // in the order they are first asked for. With add_document_ids, callers that number
  // runs of documents elsewhere (on other threads) keep the ids add_document would give.
  uint32_t symbol_id(std::string_view surface) { return intern(surface, std::hash<std::string_view>{}(surface)); }
  // The same, for a caller that has hashed the surface already: `hash` must be
  // std::hash<std::string_view>{}(surface).
  uint32_t symbol_id(std::string_view surface, uint64_t hash) { return intern(surface, hash); }

  // Room for this many tokens, so that the stream is never moved while it fills.
  void reserve_tokens(size_t tokens) { seq_.reserve(tokens); }

  // Appends a document, or a part of one, whose tokens are ids from symbol_id(). Throws
  // like add_document_tokens, and vk::InvalidArgument for an id the shard never gave.
  void add_document_ids(std::string_view title, std::span<const uint32_t> ids);

  uint64_t tokens() const { return seq_.size(); }
  size_t documents() const { return docs_.size(); }
  size_t symbols() const { return vocab_.size(); }

  // The four files' bytes, in the order seq.bin, pos.bin, offs.bin, meta.json; the
  // first three and the last may also be made apart, on two threads at once.
  std::array<std::string, 4> encode(const ShardWriteOptions& options = {}) const;
  std::array<std::string, 3> encode_stream_and_index() const;
  // The same bytes, made in `parts` pieces of work: `run_parts(parts, part)` must call
  // part(i) once for every i in [0, parts), on whichever threads it likes, and return
  // when all have run.
  using PartRunner = std::function<void(size_t parts, const std::function<void(size_t)>& part)>;
  std::array<std::string, 3> encode_stream_and_index(size_t parts, const PartRunner& run_parts) const;
  std::string encode_meta(const ShardWriteOptions& options = {}) const;

  // Writes the four files into `dir`, creating it when missing. May be called again
  // after more documents were added. Throws vk::FileError naming a file it cannot write.
  void finish(const std::filesystem::path& dir, const ShardWriteOptions& options = {}) const;

 private:
  uint32_t intern(std::string_view token, uint64_t hash);
  void start_document(std::string_view title, size_t tokens);

  std::vector<uint32_t> seq_;
  std::deque<std::string> vocab_;
  // Open addressing over the vocabulary: each slot holds id + 1 (0: empty) and the
  // token's hash; a power of two in size, never more than half full.
  std::vector<uint32_t> slot_ids_;
  std::vector<uint64_t> slot_hashes_;
  std::vector<std::pair<uint64_t, std::string>> docs_;
};

struct TitledText {
  std::string title;
  std::string text;
};

// Writes a shard of these documents, in order, into `dir`.
void write_shard(const std::filesystem::path& dir, std::span<const TitledText> documents,
                 const ShardWriteOptions& options = {});

}  // namespace vk::shard
