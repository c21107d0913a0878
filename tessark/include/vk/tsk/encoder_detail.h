// The pieces of the encoder that tests look at on their own.
#pragma once

#include <string_view>

#include "vk/tsk/tskformat.h"

namespace vk::tsk::detail {

struct Lang1Encoding {
  uint32_t escape_slots = 0;
  Codebook codebook;  // ids from escape_slots up
  TileIds tile_ids;
};

// Byte-pair tiles for `source`: a learned codebook of at most `max_codebook` entries
// (frequent bytes, then merged pairs) and nibble escapes for the bytes it lacks.
Lang1Encoding encode_lang1(std::string_view source, size_t max_codebook);

}  // namespace vk::tsk::detail
