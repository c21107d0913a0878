// The lexicon: what meta.json holds (vocabulary, documents, paper count) plus the
// vocabulary's hash index, laid out to be read in place, so that opening a shard stored
// in the mapped layout parses nothing and builds nothing per symbol.
//
// Little-endian; every section starts at a multiple of 8 bytes:
//   header (80 bytes): "VKLEXv1\0", V (u32), D (u32), papers (i64, INT64_MIN when
//     meta.json has none), the CRC-32 (u32, then 4 zero bytes) and size (u64) of the
//     meta.json it was made from, the hash seed, slot count (a power of two), distinct
//     strings, vocabulary text bytes, label text bytes (u64 each)
//   V + 1 string ends (u32) into the vocabulary text, then the text
//   the hash slots: (tag u32, id u32) each
//   D document starts (i64), D + 1 label ends (u32), the label text
// A reader uses a lexicon only beside the meta.json it names (same CRC-32 and size), so
// the two never disagree; a pack without one, or with a stale one, parses meta.json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vk::shard {

inline constexpr const char* LEXICON_FILE = "lexicon.bin";

// The lexicon of the shard whose meta.json has these bytes. Throws as the decoder does
// for a meta.json it cannot read.
std::string lexicon_for_meta(std::string_view meta_json);

// Whether these bytes start like a lexicon made from a meta.json of that CRC-32 and size.
bool lexicon_describes(std::string_view lexicon, uint32_t meta_crc32, uint64_t meta_size);

}  // namespace vk::shard
