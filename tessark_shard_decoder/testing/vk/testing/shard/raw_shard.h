// Test-only: lays out shard files byte by byte from an explicit vocabulary, stream and
// document list, without the project's shard writer, tokenizer or JSON writer. It lets
// tests choose what a conforming writer may choose freely (the order of ids, the order
// of positions in a row, what lies between documents) and write damaged files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vk::shard::testing {

enum class RowOrder { Ascending, Descending };

struct RawShard {
  std::vector<std::string> vocab;
  std::vector<uint32_t> seq;
  std::vector<std::pair<int64_t, std::string>> docs;
  std::optional<int64_t> papers;
  RowOrder rows = RowOrder::Descending;

  // The stream built from vocabulary indexes.
  static RawShard of(std::vector<std::string> vocab, std::vector<uint32_t> seq,
                     std::vector<std::pair<int64_t, std::string>> docs);

  // Writes seq.bin, pos.bin, offs.bin (the index computed from `seq`) and meta.json.
  void write(const std::filesystem::path& dir) const;
};

// A JSON string literal: quotes, backslashes and control characters escaped, all other
// bytes (UTF-8 included) as they are.
std::string json_string(const std::string& text);

// The words as a bare little-endian array.
void write_words(const std::filesystem::path& file, const std::vector<uint32_t>& words);
std::vector<uint32_t> read_words(const std::filesystem::path& file);

}  // namespace vk::shard::testing
