#include "vk/shard/shard_writer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/json.h"
#include "vk/shard/shard_decoder.h"
#include "vk/text.h"

namespace vk::shard {

namespace {

// Positions and ids are 32-bit words.
constexpr uint64_t kMaxTokens = std::numeric_limits<uint32_t>::max();

// Writes `count` words at `out` as little-endian bytes.
void put_words(char* out, const uint32_t* words, size_t count) {
  if (count == 0) return;
  std::memcpy(out, words, count * 4);
  if constexpr (std::endian::native == std::endian::big) {
    for (size_t i = 0; i < count * 4; i += 4) {
      std::swap(out[i], out[i + 3]);
      std::swap(out[i + 1], out[i + 2]);
    }
  }
}

std::string little_endian_bytes(const std::vector<uint32_t>& words) {
  std::string bytes(words.size() * 4, '\0');
  put_words(bytes.data(), words.data(), words.size());
  return bytes;
}

}  // namespace

uint32_t ShardWriter::intern(std::string_view token, uint64_t hash) {
  if ((vocab_.size() + 1) * 2 > slot_ids_.size()) {
    // Grow and place every symbol again.
    const size_t size = std::max<size_t>(1024, slot_ids_.size() * 2);
    std::vector<uint32_t> ids(size, 0);
    std::vector<uint64_t> hashes(size, 0);
    for (size_t s = 0; s < slot_ids_.size(); ++s) {
      if (slot_ids_[s] == 0) continue;
      size_t at = slot_hashes_[s] & (size - 1);
      while (ids[at] != 0) at = (at + 1) & (size - 1);
      ids[at] = slot_ids_[s];
      hashes[at] = slot_hashes_[s];
    }
    slot_ids_ = std::move(ids);
    slot_hashes_ = std::move(hashes);
  }
  const size_t mask = slot_ids_.size() - 1;
  size_t at = hash & mask;
  while (slot_ids_[at] != 0) {
    if (slot_hashes_[at] == hash && vocab_[slot_ids_[at] - 1] == token) return slot_ids_[at] - 1;
    at = (at + 1) & mask;
  }
  const auto id = static_cast<uint32_t>(vocab_.size());
  vocab_.emplace_back(token);
  slot_ids_[at] = id + 1;
  slot_hashes_[at] = hash;
  return id;
}

void ShardWriter::add_document(std::string_view title, std::string_view text) {
  const std::vector<std::string_view> cut = vk::text::tok(text);
  add_document_tokens(title, cut);
}

void ShardWriter::start_document(std::string_view title, size_t tokens) {
  vk::text::require_utf8(title);
  if (tokens > kMaxTokens - seq_.size()) {
    throw vk::Error("the shard would hold more than " + vk::text::with_commas(static_cast<long long>(kMaxTokens)) +
                    " tokens; start another shard");
  }
  docs_.emplace_back(seq_.size(), std::string(title));
}

void ShardWriter::add_document_tokens(std::string_view title, std::span<const std::string_view> tokens) {
  start_document(title, tokens.size());
  for (std::string_view token : tokens) seq_.push_back(symbol_id(token));
}

void ShardWriter::add_document_symbols(std::string_view title, const DocumentSymbols& symbols, size_t from, size_t to) {
  if (from > to || to > symbols.stream.size()) throw vk::InvalidArgument("document part outside its stream");
  for (size_t i = from; i < to; ++i) {
    if (symbols.stream[i] >= symbols.distinct.size())
      throw vk::InvalidArgument("token index outside the document's tokens");
  }
  start_document(title, to - from);
  // Ids are still given in the order the stream first shows each token.
  constexpr uint32_t kUnset = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> ids(symbols.distinct.size(), kUnset);
  for (size_t i = from; i < to; ++i) {
    uint32_t& id = ids[symbols.stream[i]];
    if (id == kUnset) id = symbol_id(symbols.distinct[symbols.stream[i]]);
    seq_.push_back(id);
  }
}

void ShardWriter::add_document_ids(std::string_view title, std::span<const uint32_t> ids) {
  const size_t known = vocab_.size();
  for (uint32_t id : ids) {
    if (id >= known) throw vk::InvalidArgument("symbol id " + std::to_string(id) + " was never given by this shard");
  }
  start_document(title, ids.size());
  seq_.insert(seq_.end(), ids.begin(), ids.end());
}

DocumentSymbols number_tokens(std::span<const std::string_view> tokens) {
  DocumentSymbols out;
  out.stream.reserve(tokens.size());
  std::unordered_map<std::string_view, uint32_t> local;
  local.reserve(std::min<size_t>(tokens.size(), 4096));
  for (std::string_view t : tokens) {
    auto [it, fresh] = local.emplace(t, static_cast<uint32_t>(out.distinct.size()));
    if (fresh) out.distinct.push_back(t);
    out.stream.push_back(it->second);
  }
  return out;
}

std::array<std::string, 3> ShardWriter::encode_stream_and_index() const {
  // Counting sort of the stream by symbol: rows come out in ascending position order.
  std::vector<uint32_t> offs(vocab_.size() + 1, 0);
  for (uint32_t id : seq_) ++offs[id + 1];
  for (size_t v = 1; v < offs.size(); ++v) offs[v] += offs[v - 1];
  std::vector<uint32_t> pos(seq_.size());
  std::vector<uint32_t> next(offs.begin(), offs.end() - 1);
  for (size_t p = 0; p < seq_.size(); ++p) pos[next[seq_[p]]++] = static_cast<uint32_t>(p);
  return {little_endian_bytes(seq_), little_endian_bytes(pos), little_endian_bytes(offs)};
}

std::array<std::string, 3> ShardWriter::encode_stream_and_index(size_t parts, const PartRunner& run_parts) const {
  // The counting sort of the serial version, cut by runs of the stream: each run counts
  // its symbols, each row's start is shared out among the runs in stream order, and each
  // run then places its positions, so that rows still come out ascending.
  const size_t n = seq_.size(), symbols = vocab_.size();
  // Runs of at least a few thousand tokens; the counts of all runs together (runs ×
  // symbols) no larger than a few times the stream.
  parts = std::min({parts, n / 4096, 4 * n / std::max<size_t>(symbols, 1)});
  if (parts <= 1) return encode_stream_and_index();
  auto run_begin = [&](size_t r) { return n * r / parts; };
  std::vector<std::vector<uint32_t>> next(parts);
  run_parts(parts, [&](size_t r) {
    next[r].assign(symbols, 0);
    for (size_t p = run_begin(r); p < run_begin(r + 1); ++p) ++next[r][seq_[p]];
  });
  // Row starts by ranges of symbols, then each range moved up by those before it.
  std::vector<uint32_t> offs(symbols + 1, 0);
  auto range_begin = [&](size_t r) { return symbols * r / parts; };
  std::vector<uint64_t> range_total(parts, 0);
  run_parts(parts, [&](size_t r) {
    uint64_t at = 0;
    for (size_t v = range_begin(r); v < range_begin(r + 1); ++v) {
      for (size_t run = 0; run < parts; ++run) {
        const uint32_t count = next[run][v];
        next[run][v] = static_cast<uint32_t>(at);  // relative to the range, for now
        at += count;
      }
      offs[v + 1] = static_cast<uint32_t>(at);
    }
    range_total[r] = at;
  });
  std::vector<uint64_t> range_base(parts, 0);
  for (size_t r = 1; r < parts; ++r) range_base[r] = range_base[r - 1] + range_total[r - 1];
  run_parts(parts, [&](size_t r) {
    const auto base = static_cast<uint32_t>(range_base[r]);
    for (size_t v = range_begin(r); v < range_begin(r + 1); ++v) {
      offs[v + 1] += base;
      for (size_t run = 0; run < parts; ++run) next[run][v] += base;
    }
  });
  // Each run writes its piece of the stream's bytes and its positions straight into the
  // files' bytes: no copy of either is left to one thread at the end.
  std::string stream(n * 4, '\0'), positions(n * 4, '\0');
  run_parts(parts, [&](size_t r) {
    const size_t begin = run_begin(r), end = run_begin(r + 1);
    put_words(stream.data() + begin * 4, seq_.data() + begin, end - begin);
    std::vector<uint32_t>& slot = next[r];
    for (size_t p = begin; p < end; ++p) {
      const auto position = static_cast<uint32_t>(p);
      put_words(positions.data() + size_t{slot[seq_[p]]++} * 4, &position, 1);
    }
  });
  return {std::move(stream), std::move(positions), little_endian_bytes(offs)};
}

// Written straight out, in vk::json::dump's form: building a Json value of the whole
// vocabulary first takes several times as long, and the last shard's metadata is part
// of what a build waits for at its end.
std::string ShardWriter::encode_meta(const ShardWriteOptions& options) const {
  std::string out = "{\"vocab\": [";
  size_t bytes = 64;
  for (const std::string& surface : vocab_) bytes += surface.size() + 4;
  for (const auto& doc : docs_) bytes += doc.second.size() + 16;
  out.reserve(bytes);
  const char* gap = "";
  for (const std::string& surface : vocab_) {
    out += gap;
    gap = ", ";
    vk::json::append_string(out, surface);
  }
  out += "], \"docs\": [";
  gap = "";
  for (const auto& [start, title] : docs_) {
    out += gap;
    gap = ", ";
    out += '[';
    out += std::to_string(start);
    out += ", ";
    vk::json::append_string(out, title);
    out += ']';
  }
  out += ']';
  if (options.include_papers) out += ", \"papers\": " + std::to_string(docs_.size());
  out += '}';
  return out;
}

std::array<std::string, 4> ShardWriter::encode(const ShardWriteOptions& options) const {
  std::array<std::string, 3> binary = encode_stream_and_index();
  return {std::move(binary[0]), std::move(binary[1]), std::move(binary[2]), encode_meta(options)};
}

void ShardWriter::finish(const std::filesystem::path& dir, const ShardWriteOptions& options) const {
  const std::array<std::string, 4> files = encode(options);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw vk::FileError(dir.string() + ": " + ec.message());
  for (size_t i = 0; i < files.size(); ++i) vk::fs::write_file(dir / SHARD_FILES[i], files[i]);
}

void write_shard(const std::filesystem::path& dir, std::span<const TitledText> documents,
                 const ShardWriteOptions& options) {
  ShardWriter writer;
  for (const TitledText& doc : documents) writer.add_document(doc.title, doc.text);
  writer.finish(dir, options);
}

}  // namespace vk::shard
