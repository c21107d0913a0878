// The tile-symbol file format (.tsk): a source file held as tile symbols, the codebook
// that says which bytes each symbol stands for, and the source's name, size and digest.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::tsk {

inline constexpr int LANG_1 = 1;     // byte-pair tiles with nibble escapes, 2-byte tiles
inline constexpr int LANG_2 = 2;     // one-to-one byte map, 1-byte tiles
inline constexpr int LANG_1E = 129;  // LANG_1 with permuted tiles
inline constexpr int LANG_2E = 130;  // LANG_2 with permuted tiles

inline constexpr size_t SALT_SIZE = 16;
inline constexpr std::string_view MAGIC{"TESSARK\x01", 8};

// Language id -> name, tile width in bytes; the languages whose files carry a salt.
extern const std::map<int, std::string> LANG_NAMES;
extern const std::map<int, int> TILE_FMT;
extern const std::set<int> ENCRYPTED_LANGS;

// The name of any id: the table's, or "Unknown ({id})".
std::string language_name(int language_id);
// 1 or 2; an unlisted language has 2-byte tiles.
int tile_width(int language_id);
bool is_encrypted(int language_id);

using Digest = std::array<uint8_t, 32>;
using TileIds = std::vector<uint16_t>;
// Symbol id -> the bytes it stands for, as given to the writer (written in ascending id order).
using Codebook = std::map<uint32_t, std::string>;

// The parsed contents of a tile-symbol file.
struct TsDocument {
  int language_id = 0;
  std::string language_name;
  std::string orig_filename;  // UTF-8
  uint64_t orig_size = 0;
  Digest sha256{};
  uint32_t n_tiles = 0;
  uint16_t grid_cols = 0;
  uint16_t escape_slots = 0;
  // Entries in file order; an id that occurs twice keeps its first place and the later bytes.
  std::vector<std::pair<uint16_t, std::string>> codebook;
  TileIds tile_ids;
  std::optional<std::string> salt;  // SALT_SIZE bytes for the encrypted languages
};

// The bytes of a complete file; validates every value first and throws vk::InvalidArgument
// for one that does not fit ("Encrypted .tsk requires a 16-byte salt" for a missing salt).
std::string tsk_bytes(std::string_view source_name, uint64_t source_size, const Digest& digest, uint64_t n_tiles,
                      uint64_t grid_cols, uint64_t escape_slots, const Codebook& codebook, const TileIds& tile_ids,
                      int language_id = LANG_1, const std::optional<std::string>& salt = std::nullopt);

// Writes a complete file at `path`, replacing any file there. A refused write (the
// validation of tsk_bytes) leaves the path untouched.
void write_tsk(const std::filesystem::path& path, std::string_view source_name, uint64_t source_size,
               const Digest& digest, uint64_t n_tiles, uint64_t grid_cols, uint64_t escape_slots,
               const Codebook& codebook, const TileIds& tile_ids, int language_id = LANG_1,
               const std::optional<std::string>& salt = std::nullopt);

// Parses the bytes of a file; `path` names it in messages. Throws vk::Error
// "Not a .tsk file: {path}" for a wrong magic, and an error saying the file ends early
// (naming the field) or that the name is not UTF-8.
TsDocument parse_tsk(std::string_view bytes, const std::string& path);

// Reads a file (the file system's vk::FileError when it cannot be read) and parses it.
TsDocument read_tsk(const std::filesystem::path& path);

// Prints the six-line header summary to `out`, reading nothing beyond the codebook count.
// Prints nothing when it fails.
void inspect_tsk(const std::filesystem::path& path, std::ostream& out);
void inspect_tsk(const std::filesystem::path& path);  // to standard output

}  // namespace vk::tsk
