// Where a ZIP archive keeps each member's bytes: the central directory (ZIP64 included)
// read straight from the archive's bytes, each member's data offset from its local
// header. What open_pack needs to decide whether members can be read in place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vk::realm {

// Members to be read in place start at a multiple of this many bytes from the start of
// the archive, so that a whole-file mapping gives page-aligned views of them.
inline constexpr uint64_t MAPPED_ALIGNMENT = 4096;

struct ZipMemberPlace {
  uint16_t method = 0;  // 0 stored, 8 deflate, …
  bool encrypted = false;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;         // uncompressed
  uint64_t data_offset = 0;  // first byte of the member's data in the archive
  bool inside = true;        // whether the data, as declared, lies inside the archive

  // Stored, unencrypted, aligned, inside the archive: its bytes are the member's content, in place.
  bool readable_in_place() const {
    return inside && method == 0 && !encrypted && compressed_size == size && data_offset % MAPPED_ALIGNMENT == 0;
  }
};

// The archive's central directory, as it stands in `archive`: what names every member
// with its size, CRC-32 and place. Throws like read_zip_places.
std::string_view zip_central_directory(std::string_view archive, const std::string& label);

// Every member of the archive whose bytes are `archive`, by name. Throws vk::Error naming
// `label` when the archive is no ZIP or a record lies outside it; a member whose declared
// data runs past the end is listed, not `inside` (reading it fails later, as it should).
std::unordered_map<std::string, ZipMemberPlace> read_zip_places(std::string_view archive, const std::string& label);

}  // namespace vk::realm
