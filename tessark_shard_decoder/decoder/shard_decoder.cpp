/*
 * Loads a shard's token stream, its position index and its metadata, either from a directory or
 * from memory that already holds them, and answers decoding, document and phrase queries. Both
 * constructors fill the three word arrays first and the vocabulary and documents after them.
 * Loading does not compare the arrays with each other: ids, row bounds and positions are checked
 * by the query that reaches them, so a damaged shard can load and still fail later with a
 * ShardFormatError. Recall ties the parts together, going from phrase to ids, to an index row, to
 * stream positions, to a document.
 */
#include "vk/shard/shard_decoder.h"

#include <algorithm>
#include <bit>

#include "shard_files.h"
#include "shard_meta.h"
#include "vk/text.h"

namespace vk::shard {

namespace {

std::string num(int64_t n) { return vk::text::with_commas(n); }

}  // namespace

ShardDecoder::ShardDecoder(std::filesystem::path dir) : dir_(std::move(dir)) {
  seq_ = WordArray(detail::read_u32_file(dir_ / "seq.bin"));
  pos_ = WordArray(detail::read_u32_file(dir_ / "pos.bin"));
  offs_ = WordArray(detail::read_u32_file(dir_ / "offs.bin"));
  take_meta(detail::read_shard_meta(dir_ / "meta.json"));
}

ShardDecoder::ShardDecoder(const ShardInPlace& shard) : dir_(shard.name) {
  // Arrays used in place cannot be byte-swapped the way read_u32_file swaps its own copy, so a
  // big-endian host is refused.
  if constexpr (std::endian::native != std::endian::little) {
    throw vk::InvalidArgument(dir_.string() + ": shard arrays are read in place only on little-endian hosts");
  }
  seq_ = WordArray(shard.seq, shard.keeper);
  pos_ = WordArray(shard.pos, shard.keeper);
  offs_ = WordArray(shard.offs, shard.keeper);
  // A non-empty lexicon replaces the JSON parse altogether. In the other branch the path only
  // labels error messages, since the bytes come from memory.
  if (!shard.lexicon.empty()) {
    take_lexicon(shard.lexicon);
  } else {
    take_meta(detail::parse_shard_meta(dir_ / "meta.json", shard.meta_json));
  }
}

void ShardDecoder::take_meta(detail::ShardMeta&& meta) {
  // The vocabulary entries are views into this text buffer, so the decoder has to keep it for as
  // long as it keeps them.
  vocab_text_ = std::move(meta.text);
  vocab_ = Vocabulary(std::move(meta.vocab));
  docs_ = std::move(meta.docs);
  ident_ = SymbolIndex(vocab_);
  // Without a "papers" key the count falls back to the number of documents, so docs_ must be
  // filled before this.
  papers_ = meta.papers.value_or(static_cast<int64_t>(docs_.size()));
  derive_document_starts();
}

// Notes the first document that starts before its predecessor: starts 0, 5, 3 give index 2, while
// equal starts pass. Nothing is thrown here; require_documents reports it once a position has to
// be mapped to a document.
void ShardDecoder::derive_document_starts() {
  doc_starts_.reserve(docs_.size());
  for (const ShardDocument& doc : docs_) doc_starts_.push_back(doc.start);
  for (size_t i = 1; i < doc_starts_.size() && first_descending_doc_ < 0; ++i) {
    if (doc_starts_[i] < doc_starts_[i - 1]) first_descending_doc_ = static_cast<int64_t>(i);
  }
}

std::string ShardDecoder::translate(int64_t id) const {
  if (id < 0 || id >= static_cast<int64_t>(vocab_.size())) {
    // With no entries, size() - 1 would wrap round, so this message names no range.
    if (vocab_.empty())
      throw vk::InvalidArgument("symbol id " + std::to_string(id) + " is outside the vocabulary, which is empty");
    throw vk::InvalidArgument("symbol id " + std::to_string(id) + " is outside the vocabulary (0 to " +
                              std::to_string(vocab_.size() - 1) + ")");
  }
  return std::string(vocab_[static_cast<size_t>(id)]);
}

std::optional<uint32_t> ShardDecoder::lookup(std::string_view surface) const { return ident_.find(surface); }

// Clamps the span to the stream; a reversed or wholly outside span appends nothing.
void ShardDecoder::append_decoded(std::string& out, int64_t a, int64_t b) const {
  a = std::max<int64_t>(a, 0);
  b = std::min<int64_t>(b, total());
  for (int64_t p = a; p < b; ++p) out.append(text_at(p));
}

// Expects p to lie inside the stream: append_decoded clamps it and token_at checks it beforehand.
// The id is checked here, because seq.bin is never compared with the vocabulary at load.
std::string_view ShardDecoder::text_at(int64_t p) const {
  const uint32_t id = seq_[static_cast<size_t>(p)];
  if (id >= vocab_.size()) {
    throw ShardFormatError((dir_ / "seq.bin").string() + ": position " + num(p) + " holds symbol id " + num(id) +
                           ", but the vocabulary has only " + num(static_cast<int64_t>(vocab_.size())) + " entries");
  }
  return vocab_[id];
}

std::string_view ShardDecoder::token_at(int64_t p) const {
  if (p < 0 || p >= total()) {
    throw vk::InvalidArgument("position " + num(p) + " is outside the " + num(total()) + "-token stream");
  }
  return text_at(p);
}

std::string ShardDecoder::decode(int64_t a, int64_t b) const {
  std::string out;
  append_decoded(out, a, b);
  return out;
}

void ShardDecoder::require_documents(int64_t p) const {
  if (docs_.empty()) {
    throw ShardFormatError((dir_ / "meta.json").string() + ": the shard lists no documents, so position " + num(p) +
                           " belongs to none");
  }
  if (first_descending_doc_ >= 0) {
    const auto i = static_cast<size_t>(first_descending_doc_);
    throw ShardFormatError((dir_ / "meta.json").string() + ": document starts must ascend, but document " + num(i) +
                           " starts at " + num(doc_starts_[i]) + ", before document " + num(i - 1) + " at " +
                           num(doc_starts_[i - 1]));
  }
}

size_t ShardDecoder::document_index_of(int64_t p) const {
  // Runs first so that document_from is not asked to search an empty or descending list.
  require_documents(p);
  return document_from(0, p);
}

DocRange ShardDecoder::doc_of(int64_t p) const { return document(document_index_of(p)); }

DocRange ShardDecoder::document(size_t i) const {
  if (i >= docs_.size()) {
    throw vk::InvalidArgument("document " + num(static_cast<int64_t>(i)) + " is outside the shard's " +
                              num(static_cast<int64_t>(docs_.size())) + " documents");
  }
  // A document ends where the next one starts and the last runs to the end of the stream, so the
  // earlier of two documents sharing a start is empty.
  const int64_t end = i + 1 < docs_.size() ? docs_[i + 1].start : total();
  return DocRange{docs_[i].label, docs_[i].start, end};
}

// Row id is the half-open slice of pos_ between two neighbouring offsets: offsets 0, 2, 5 give row
// 1 the entries 2 to 4. It reads offs_[id + 1], so the caller must know that offs_ has one entry
// more than the vocabulary.
std::pair<uint32_t, uint32_t> ShardDecoder::row_of(uint32_t id) const {
  const uint32_t begin = offs_[id], end = offs_[id + 1];
  if (end < begin) {
    throw ShardFormatError((dir_ / "offs.bin").string() + ": the row index decreases at symbol id " + num(id) + " (" +
                           num(begin) + " then " + num(end) + ")");
  }
  if (end > pos_.size()) {
    throw ShardFormatError((dir_ / "offs.bin").string() + ": the row of symbol id " + num(id) + " ends at " + num(end) +
                           ", past the " + num(static_cast<int64_t>(pos_.size())) + " entries of pos.bin");
  }
  return {begin, end};
}

// Scans only the row of the phrase's rarest symbol and compares the stream around each of its
// positions with the whole phrase. Hits come in row order until max_hits is reached; a token
// missing from the vocabulary means no hits at all.
std::vector<RecallHit> ShardDecoder::recall(std::string_view phrase, int64_t pad, int64_t max_hits) const {
  if (max_hits < 1) throw vk::InvalidArgument("max_hits must be at least 1, not " + std::to_string(max_hits));
  std::vector<RecallHit> hits;
  const std::string normalised = vk::text::norm(phrase);
  const std::vector<std::string_view> tokens = vk::text::tok(normalised);
  if (tokens.empty()) return hits;

  std::vector<uint32_t> ids;
  ids.reserve(tokens.size());
  for (std::string_view token : tokens) {
    std::optional<uint32_t> id = ident_.find(token);
    if (!id) return hits;
    ids.push_back(*id);
  }

  // Guards the offs_[id + 1] read in row_of for every id looked up above.
  if (offs_.size() < vocab_.size() + 1) {
    throw ShardFormatError((dir_ / "offs.bin").string() + ": holds " + num(static_cast<int64_t>(offs_.size())) +
                           " entries, but a vocabulary of " + num(static_cast<int64_t>(vocab_.size())) + " needs " +
                           num(static_cast<int64_t>(vocab_.size()) + 1));
  }
  // The rarest symbol anchors the scan; among equals the earliest in the phrase.
  size_t anchor = 0;
  std::pair<uint32_t, uint32_t> row = row_of(ids[0]);
  for (size_t i = 1; i < ids.size(); ++i) {
    std::pair<uint32_t, uint32_t> r = row_of(ids[i]);
    if (r.second - r.first < row.second - row.first) {
      anchor = i;
      row = r;
    }
  }

  const auto length = static_cast<int64_t>(ids.size());
  const auto ai = static_cast<int64_t>(anchor);
  const int64_t n = total();
  // Any pad beyond the stream's length gives the same cuts; clamping keeps sums in range.
  pad = std::clamp<int64_t>(pad, -(n + 1), n + 1);

  // Candidates lie scattered over the stream: fetching the stream around a candidate some
  // rows ahead lets the cache misses overlap.
  constexpr uint64_t kAhead = 16;
  const uint64_t last = static_cast<uint64_t>(std::max<int64_t>(n - 1, 0));
  for (uint64_t k = row.first; k < row.second; ++k) {
    // k is 64 bits wide, so adding kAhead cannot wrap even near the top of the 32-bit row range.
    // An empty stream has no element to prefetch.
    if (k + kAhead < row.second && n > 0) {
      const uint64_t ahead = pos_[k + kAhead];
      // Entries ahead have not been checked against the stream yet, hence the clamp to its last
      // position.
      __builtin_prefetch(&seq_[std::min(ahead, last)]);
      // The unsigned difference may wrap midway, but ai is at most length - 1, so the sum comes
      // out right: ahead 0, ai 1, length 3 gives 1.
      __builtin_prefetch(&seq_[std::min(ahead - ai + length - 1, last)]);
    }
    const int64_t p = pos_[k];
    if (p >= n) {
      throw ShardFormatError((dir_ / "pos.bin").string() + ": entry " + num(static_cast<int64_t>(k)) + " is position " +
                             num(p) + ", past the end of the " + num(n) + "-token stream");
    }
    // Steps back from the anchor to the phrase start: anchor index 2 at position 7 means a
    // candidate at 5.
    const int64_t s = p - ai;
    if (s < 0 || s + length > n) continue;
    // No early exit: a mispredicted branch here would stall the loads in flight.
    bool matches = true;
    for (int64_t j = 0; j < length; ++j) matches &= seq_[static_cast<size_t>(s + j)] == ids[static_cast<size_t>(j)];
    if (!matches) continue;

    // A hit belongs to the document in which it starts; a match running into the next document is
    // cut at the boundary.
    const DocRange doc = doc_of(s);
    const int64_t match_end = std::min(doc.end, s + length);
    RecallHit hit;
    hit.doc = std::string(doc.label);
    // A negative pad puts the span's start after its end, which append_decoded turns into empty
    // context.
    append_decoded(hit.before, std::max(doc.start, s - pad), s);
    append_decoded(hit.match, s, match_end);
    append_decoded(hit.after, match_end, std::min(doc.end, s + length + pad));
    hits.push_back(std::move(hit));
    if (static_cast<int64_t>(hits.size()) >= max_hits) break;
  }
  return hits;
}

}  // namespace vk::shard
