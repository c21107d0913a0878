// The posting scans of a shard: rows of the inverted index read against the document
// starts, for the realm's rankings.
#include <algorithm>

#include "shard_files.h"
#include "vk/shard/shard_decoder.h"
#include "vk/text.h"

namespace vk::shard {

namespace detail {

bool rows_ascend(const U32Array& pos, const U32Array& offs) {
  // A row that breaks the order is rare enough that one flag for the shard serves:
  // scans then take the path that makes no assumption.
  uint32_t begin = 0;
  for (size_t v = 1; v < offs.size(); ++v) {
    const uint32_t end = std::min<uint32_t>(offs[v], static_cast<uint32_t>(pos.size()));
    if (end < begin) return false;
    uint32_t breaks = 0;
    for (uint32_t k = begin + 1; k < end; ++k) breaks |= pos[k] <= pos[k - 1];
    if (breaks) return false;
    begin = end;
  }
  return true;
}

}  // namespace detail

namespace {
std::string num(int64_t n) { return vk::text::with_commas(n); }
}  // namespace

bool ShardDecoder::rows_ascend() const {
  int known = rows_ascend_->load(std::memory_order_acquire);
  if (known < 0) {
    known = detail::rows_ascend(pos_, offs_) ? 1 : 0;
    rows_ascend_->store(known, std::memory_order_release);
  }
  return known == 1;
}

std::span<const uint32_t> ShardDecoder::postings(uint32_t id) const {
  if (static_cast<size_t>(id) + 1 >= offs_.size()) {
    throw ShardFormatError((dir_ / "offs.bin").string() + ": holds " + num(static_cast<int64_t>(offs_.size())) +
                           " entries, too few for the row of symbol id " + num(id));
  }
  const auto [begin, end] = row_of(id);
  return {pos_.data() + begin, end - begin};
}

size_t ShardDecoder::posting_count(uint32_t id) const noexcept {
  if (static_cast<size_t>(id) + 1 >= offs_.size()) return 0;
  const uint32_t begin = offs_[id], end = offs_[id + 1];
  return end >= begin && end <= pos_.size() ? end - begin : 0;
}

void ShardDecoder::throw_posting_past_stream(size_t k) const {
  throw ShardFormatError((dir_ / "pos.bin").string() + ": entry " + num(static_cast<int64_t>(k)) + " is position " +
                         num(pos_[k]) + ", past the end of the " + num(total()) + "-token stream");
}

size_t ShardDecoder::document_from(size_t from, int64_t p) const {
  // Rows usually ascend, so the search gallops on from the document met last.
  const size_t n = doc_starts_.size();
  size_t lo = 0, hi = n;
  if (from < n && doc_starts_[from] <= p) {
    lo = from;
    size_t step = 1;
    while (lo + step < n && doc_starts_[lo + step] <= p) {
      lo += step;
      step <<= 1;
    }
    hi = std::min(n, lo + step + 1);
  }
  const auto first = doc_starts_.begin();
  const size_t after = static_cast<size_t>(
      std::upper_bound(first + static_cast<std::ptrdiff_t>(lo), first + static_cast<std::ptrdiff_t>(hi), p) - first);
  return after > 0 ? after - 1 : 0;
}

std::vector<DocumentCredit> ShardDecoder::credit_documents(std::span<const uint32_t> ids, int64_t scan_cap) const {
  std::vector<DocumentCredit> out;
  if (scan_cap <= 0) return out;
  // Per document: its entry in `out`, and the index in `ids` that last credited it.
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> entry(docs_.size(), kNone);
  std::vector<uint32_t> last_id(docs_.size(), kNone);
  bool checked = false;
  for (size_t j = 0; j < ids.size(); ++j) {
    const std::span<const uint32_t> row = postings(ids[j]);
    const size_t scanned = std::min<size_t>(row.size(), static_cast<size_t>(scan_cap));
    const size_t row_begin = static_cast<size_t>(row.data() - pos_.data());
    // Postings of one document usually follow each other: while they fall in the range
    // of the document met last, that document has been dealt with for this id already.
    int64_t seen_start = 0, seen_end = 0;
    size_t doc = 0;
    for (size_t k = row_begin; k < row_begin + scanned; ++k) {
      const int64_t p = checked_posting(k);
      if (p >= seen_start && p < seen_end) continue;
      if (!checked) {
        require_documents(p);
        checked = true;
      }
      doc = document_from(p >= seen_end && seen_end > 0 ? doc + 1 : 0, p);
      seen_start = doc_starts_[doc];
      seen_end = doc + 1 < docs_.size() ? doc_starts_[doc + 1] : total();
      if (last_id[doc] == j) continue;
      last_id[doc] = static_cast<uint32_t>(j);
      if (entry[doc] == kNone) {
        entry[doc] = static_cast<uint32_t>(out.size());
        out.push_back(DocumentCredit{doc, 1});
      } else {
        ++out[entry[doc]].count;
      }
    }
  }
  return out;
}

std::vector<DocumentOccurrences> ShardDecoder::occurrences_by_document(uint32_t id) const {
  std::vector<DocumentOccurrences> out;
  const std::span<const uint32_t> row = postings(id);
  if (row.empty()) return out;
  const size_t row_begin = static_cast<size_t>(row.data() - pos_.data());
  int64_t seen_start = 0, seen_end = 0;
  size_t doc = 0;
  bool ordered = true;
  for (size_t k = row_begin; k < row_begin + row.size(); ++k) {
    const int64_t p = checked_posting(k);
    if (p >= seen_start && p < seen_end) {
      ++out.back().count;
      continue;
    }
    if (out.empty()) require_documents(p);
    const size_t next = doc + 1;
    if (!out.empty() && p >= seen_end && (next + 1 >= docs_.size() || p < doc_starts_[next + 1])) {
      doc = next;  // the usual case of an ascending row: the document that follows
    } else {
      doc = document_from(p >= seen_end && !out.empty() ? next : 0, p);
    }
    seen_start = doc_starts_[doc];
    seen_end = doc + 1 < docs_.size() ? doc_starts_[doc + 1] : total();
    if (!out.empty() && out.back().doc >= doc) ordered = false;
    out.push_back(DocumentOccurrences{static_cast<uint32_t>(doc), 1});
  }
  if (!ordered) {
    // A row out of order visits a document several times: add its visits up.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.doc < b.doc; });
    size_t kept = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (kept > 0 && out[kept - 1].doc == out[i].doc) {
        out[kept - 1].count += out[i].count;
      } else {
        out[kept++] = out[i];
      }
    }
    out.resize(kept);
  }
  return out;
}

std::vector<uint32_t> ShardDecoder::positions_between(uint32_t id, int64_t a, int64_t b) const {
  std::vector<uint32_t> out;
  const std::span<const uint32_t> row = postings(id);
  if (a >= b) return out;
  if (rows_ascend()) {
    auto it = std::lower_bound(row.begin(), row.end(), a, [](uint32_t p, int64_t v) { return p < v; });
    for (; it != row.end() && *it < b; ++it) out.push_back(*it);
    return out;
  }
  for (uint32_t p : row) {
    if (p >= a && p < b) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vk::shard
