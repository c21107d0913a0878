// Whole-file reads for the shard loader: straight into the buffer that keeps the data.
#pragma once

#include <filesystem>
#include <functional>
#include <span>

#include "vk/shard/u32_array.h"

namespace vk::shard::detail {

// Reads the whole file into the buffer `allocate(size)` returns. Throws vk::FileError
// "{path}: {reason}" when the file is missing, unreadable or changes size while read.
void read_whole_file(const std::filesystem::path& path, const std::function<char*(size_t)>& allocate);

// A .bin file as little-endian 32-bit words. Throws ShardFormatError when its size is not
// a multiple of 4.
U32Array read_u32_file(const std::filesystem::path& path);

// Whether every row of the index (pos.bin cut by offs.bin) lists ascending positions.
bool rows_ascend(std::span<const uint32_t> pos, std::span<const uint32_t> offs);

}  // namespace vk::shard::detail
