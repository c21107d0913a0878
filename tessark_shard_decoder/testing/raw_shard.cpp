/*
 * Turns an explicit vocabulary, token stream and document list into the four files of a shard, and
 * reads and writes bare arrays of 32-bit words. The index is computed from the stream: each
 * symbol's positions form a row, the rows are joined in id order, and their ends, after a leading
 * zero, become the offsets. Words pass through byte shifts, so the files are little-endian on any
 * host.
 */
#include "vk/testing/shard/raw_shard.h"

#include <algorithm>
#include <cstdio>

#include "vk/fs.h"

namespace vk::shard::testing {

RawShard RawShard::of(std::vector<std::string> vocab, std::vector<uint32_t> seq,
                      std::vector<std::pair<int64_t, std::string>> docs) {
  RawShard shard;
  shard.vocab = std::move(vocab);
  shard.seq = std::move(seq);
  shard.docs = std::move(docs);
  return shard;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void write_words(const std::filesystem::path& file, const std::vector<uint32_t>& words) {
  std::string bytes;
  bytes.reserve(words.size() * 4);
  for (uint32_t w : words) {
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((w >> shift) & 0xFF);
  }
  vk::fs::write_file(file, bytes);
}

std::vector<uint32_t> read_words(const std::filesystem::path& file) {
  const std::string bytes = vk::fs::read_file(file);
  // Bytes after the last full word are dropped: a file of 6 bytes gives one word.
  std::vector<uint32_t> words(bytes.size() / 4);
  for (size_t i = 0; i < words.size(); ++i) {
    for (int b = 0; b < 4; ++b) words[i] |= uint32_t{static_cast<unsigned char>(bytes[4 * i + b])} << (8 * b);
  }
  return words;
}

void RawShard::write(const std::filesystem::path& dir) const {
  std::filesystem::create_directories(dir);
  std::vector<std::vector<uint32_t>> rows(vocab.size());
  // An id outside the vocabulary makes at() throw before any file is written.
  for (size_t p = 0; p < seq.size(); ++p) rows.at(seq[p]).push_back(static_cast<uint32_t>(p));
  // With two symbols and the stream 1, 0, 1 in descending order, pos becomes 1, 2, 0 and offs 0,
  // 1, 3.
  std::vector<uint32_t> pos, offs{0};
  for (std::vector<uint32_t>& row : rows) {
    if (this->rows == RowOrder::Descending) std::reverse(row.begin(), row.end());
    pos.insert(pos.end(), row.begin(), row.end());
    offs.push_back(static_cast<uint32_t>(pos.size()));
  }
  write_words(dir / "seq.bin", seq);
  write_words(dir / "pos.bin", pos);
  write_words(dir / "offs.bin", offs);

  std::string meta = "{\"format\": \"test\", \"vocab\": [";
  for (size_t i = 0; i < vocab.size(); ++i) meta += (i ? "," : "") + json_string(vocab[i]);
  meta += "],\n \"docs\": [";
  for (size_t i = 0; i < docs.size(); ++i) {
    meta += (i ? ", [" : "[") + std::to_string(docs[i].first) + "," + json_string(docs[i].second) + "]";
  }
  meta += "]";
  if (papers) meta += ", \"papers\": " + std::to_string(*papers);
  vk::fs::write_file(dir / "meta.json", meta + "}\n");
}

}  // namespace vk::shard::testing
