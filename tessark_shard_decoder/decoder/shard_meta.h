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
  std::unique_ptr<char[]> vocab_text;  // the strings of `vocab`, end to end
  std::vector<std::string_view> vocab;
  std::vector<ShardDocument> docs;
  std::optional<int64_t> papers;
};

// Reads and parses meta.json. Throws vk::FileError (missing, unreadable),
// vk::JsonDecodeError (not UTF-8 JSON, or starting with a byte-order mark),
// vk::KeyMissing (no `vocab` or `docs`), ShardFormatError (a value of the wrong type).
ShardMeta read_shard_meta(const std::filesystem::path& file);

}  // namespace vk::shard::detail
