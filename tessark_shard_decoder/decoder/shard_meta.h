// meta.json of a shard: the vocabulary, the documents and the reported paper count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vk/shard/shard_decoder.h"

namespace vk::shard::detail {

struct ShardMeta {
  // The file's bytes, its strings unescaped in place: `vocab` points into it.
  std::unique_ptr<char[]> text;
  std::vector<std::string_view> vocab;
  std::vector<ShardDocument> docs;
  std::optional<int64_t> papers;
};

// Reads and parses meta.json (strict JSON in UTF-8; with a key given twice the last one
// counts). Throws vk::FileError (missing, unreadable), vk::JsonDecodeError (not UTF-8
// JSON, a byte-order mark, a surrogate escape without its pair), vk::KeyMissing (no
// `vocab` or `docs`), ShardFormatError (a value of the wrong type).
ShardMeta read_shard_meta(const std::filesystem::path& file);

// The same for meta.json's bytes held in memory; `file` names it in errors.
ShardMeta parse_shard_meta(const std::filesystem::path& file, std::string_view bytes);

}  // namespace vk::shard::detail
