/*
 * Converts between the bytes of a .tsk file and its fields in memory. A file is a 61-byte fixed
 * header with the source name inside it, then the codebook, a salt for encrypted languages, and
 * the tiles, with numbers stored big-endian. tsk_bytes checks its values before it emits a byte,
 * and write_tsk touches the path only after that. read_tsk and parse_tsk rely on FieldReader to
 * check the bytes left before a field is read; inspect_tsk shares read_header and stops there.
 * Writer and reader take tile width and salt presence from the same language tables, which keeps
 * them in step.
 */
#include "vk/tsk/tskformat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>

#include "vk/crypto.h"
#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/text.h"

namespace vk::tsk {

const std::map<int, std::string> LANG_NAMES = {
    {LANG_1, "Tessark-1 (BPE)"},
    {LANG_2, "Tessark-2 (byte-map)"},
    {LANG_1E, "Tessark-1E (BPE, encrypted)"},
    {LANG_2E, "Tessark-2E (byte-map, encrypted)"},
};

// Bytes per tile. Changing an entry changes how existing files of that language are read, because
// the width is not stored in the file.
const std::map<int, int> TILE_FMT = {{LANG_1, 2}, {LANG_2, 1}, {LANG_1E, 2}, {LANG_2E, 1}};

// Membership decides whether SALT_SIZE bytes stand between the codebook and the tiles; a wrong
// entry would shift the start of the tiles.
const std::set<int> ENCRYPTED_LANGS = {LANG_1E, LANG_2E};

std::string language_name(int language_id) {
  auto it = LANG_NAMES.find(language_id);
  return it != LANG_NAMES.end() ? it->second : "Unknown (" + std::to_string(language_id) + ")";
}

// An id outside the table counts as 2 bytes per tile, so a file with language 7 can still be
// parsed and summarised.
int tile_width(int language_id) {
  auto it = TILE_FMT.find(language_id);
  return it != TILE_FMT.end() ? it->second : 2;
}

bool is_encrypted(int language_id) { return ENCRYPTED_LANGS.count(language_id) != 0; }

namespace {

// Comma groups for any 64-bit size (with_commas takes a signed value).
std::string commas(uint64_t n) {
  // Above INT64_MAX the last three digits are split off so that the rest fits a signed value. They
  // need zero padding: 9223372036854776007 gives 9223372036854776 and "7", which must be appended
  // as ",007".
  if (n <= static_cast<uint64_t>(INT64_MAX)) return text::with_commas(static_cast<long long>(n));
  std::string low = std::to_string(n % 1000);
  return text::with_commas(static_cast<long long>(n / 1000)) + "," + std::string(3 - low.size(), '0') + low;
}

// Writes the low `width` bytes, highest first: 640 in 2 bytes becomes 02 80. Higher bits are
// dropped without an error, so callers check the range beforehand.
void put_be(std::string& out, uint64_t value, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void require_fits(std::string_view field, uint64_t value, uint64_t max) {
  if (value > max)
    throw InvalidArgument("Cannot write .tsk: " + std::string(field) + " " + std::to_string(value) +
                          " does not fit its field (at most " + std::to_string(max) + ")");
}

// Reads big-endian fields from the bytes of a file, failing clearly when it ends early.
class FieldReader {
 public:
  // Keeps a view and a reference, not copies: both the bytes and the path string must outlive the
  // reader.
  FieldReader(std::string_view bytes, const std::string& path) : bytes_(bytes), path_(path) {}

  size_t remaining() const { return bytes_.size() - pos_; }

  // Fails unless `n` more bytes are there; never allocates for a declared count first.
  void need(uint64_t n, std::string_view field) const {
    // Comparing with what is left, rather than adding `n` to the position, cannot overflow however
    // large the declared count is. The position moves only after this check, so remaining() never
    // wraps below zero.
    if (n > remaining())
      throw Error("Truncated .tsk file " + path_ + ": the file ends early in " + std::string(field) + " (needs " +
                  commas(n) + " more bytes, " + commas(remaining()) + " left)");
  }

  // Each step shifts the earlier bytes up by eight bits: 02 80 gives 2, then 2 * 256 + 128 = 640.
  // A width above 8 would push the first bytes out of the result.
  uint64_t uint(int width, std::string_view field) {
    need(width, field);
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | static_cast<uint8_t>(bytes_[pos_ + i]);
    pos_ += width;
    return value;
  }

  // Returns a view into the file's bytes, so a caller that keeps the field has to copy it.
  std::string_view take(uint64_t n, std::string_view field) {
    need(n, field);
    std::string_view out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::string_view bytes_;
  const std::string& path_;
  size_t pos_ = 0;
};

struct Header {
  int language_id = 0;
  uint64_t orig_size = 0;
  Digest sha256{};
  std::string filename;
  uint32_t n_tiles = 0;
  uint16_t grid_cols = 0;
  uint16_t escape_slots = 0;
  uint16_t n_codebook = 0;
};

Header read_header(FieldReader& in, std::string_view bytes, const std::string& path) {
  // Looks at the bytes directly, before the reader's length check, so that a file shorter than the
  // magic is reported as not a .tsk file instead of a truncated one. The reader must still stand
  // at the start of the same bytes.
  if (bytes.substr(0, MAGIC.size()) != MAGIC) throw Error("Not a .tsk file: " + path);
  in.take(MAGIC.size(), "the magic");
  Header h;
  h.language_id = static_cast<int>(in.uint(1, "the language id"));
  h.orig_size = in.uint(8, "the original size");
  std::string_view digest = in.take(32, "the SHA-256 digest");
  std::copy(digest.begin(), digest.end(), h.sha256.begin());
  uint64_t name_len = in.uint(2, "the file name length");
  h.filename = std::string(in.take(name_len, "the file name"));
  if (!text::is_valid_utf8(h.filename)) throw Error("Corrupt .tsk file " + path + ": the file name is not valid UTF-8");
  h.n_tiles = static_cast<uint32_t>(in.uint(4, "the tile count"));
  h.grid_cols = static_cast<uint16_t>(in.uint(2, "the grid width"));
  h.escape_slots = static_cast<uint16_t>(in.uint(2, "the escape slot count"));
  h.n_codebook = static_cast<uint16_t>(in.uint(2, "the codebook count"));
  return h;
}

// The first `limit` bytes of a file (fewer when it is shorter), and its size.
std::string read_prefix(const std::filesystem::path& path, size_t limit, uint64_t& size) {
  const std::string shown = path.string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError(shown + ": " + std::strerror(errno));
  // Closes the descriptor on each way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw FileError(shown + ": " + std::strerror(errno));
  // Opening a directory read-only succeeds on POSIX systems, so it has to be refused here to give
  // a clear message.
  if (S_ISDIR(st.st_mode)) throw FileError(shown + ": " + std::strerror(EISDIR));
  // The size of the whole file as fstat reports it, not the number of bytes read below.
  size = static_cast<uint64_t>(st.st_size);
  std::string out(limit, '\0');
  size_t got = 0;
  // A single read may return fewer bytes than asked for, so the loop runs until the limit or the
  // end of the file; a read interrupted by a signal is tried again.
  while (got < limit) {
    const ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(shown + ": " + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::string tsk_bytes(std::string_view source_name, uint64_t source_size, const Digest& digest, uint64_t n_tiles,
                      uint64_t grid_cols, uint64_t escape_slots, const Codebook& codebook, const TileIds& tile_ids,
                      int language_id, const std::optional<std::string>& salt) {
  // Validation first: nothing is produced for a value that does not fit.
  if (is_encrypted(language_id) && (!salt || salt->size() != SALT_SIZE))
    throw InvalidArgument("Encrypted .tsk requires a " + std::to_string(SALT_SIZE) + "-byte salt");
  // put_be would keep only the low byte: language 257 would be stored as 1 and read back as
  // another language.
  if (language_id < 0 || language_id > 255)
    throw InvalidArgument("Cannot write .tsk: language id " + std::to_string(language_id) + " does not fit one byte");
  require_fits("file name length", source_name.size(), 0xFFFF);
  // read_header applies the same test, so a name let through here would make a file that cannot be
  // read back.
  if (!text::is_valid_utf8(source_name)) throw InvalidArgument("Cannot write .tsk: the file name is not valid UTF-8");
  require_fits("tile count", n_tiles, 0xFFFFFFFF);
  require_fits("grid width", grid_cols, 0xFFFF);
  require_fits("escape slot count", escape_slots, 0xFFFF);
  require_fits("codebook entry count", codebook.size(), 0xFFFF);
  if (tile_ids.size() != n_tiles)
    throw InvalidArgument("Cannot write .tsk: " + std::to_string(tile_ids.size()) + " tile ids given for n_tiles " +
                          std::to_string(n_tiles));
  // Ids and lengths are stored in two bytes each; without the check id 65536 would be written as 0
  // and could clash with a real entry.
  for (const auto& [id, seq] : codebook) {
    require_fits("codebook symbol id", id, 0xFFFF);
    require_fits("codebook sequence length", seq.size(), 0xFFFF);
  }
  const int width = tile_width(language_id);
  // The cast to one byte further down would turn symbol 256 into 0, so wide ids are refused while
  // nothing has been built yet.
  if (width == 1) {
    for (size_t i = 0; i < tile_ids.size(); ++i)
      if (tile_ids[i] > 0xFF)
        throw InvalidArgument("Cannot write .tsk: tile " + std::to_string(i) + " has symbol id " +
                              std::to_string(tile_ids[i]) + ", above 255, the limit of 1-byte tiles");
  }

  std::string out;
  size_t codebook_bytes = 0;
  for (const auto& entry : codebook) codebook_bytes += 4 + entry.second.size();
  // 61 is the sum of the fixed fields: 8 magic, 1 language, 8 size, 32 digest, 2 name length, 4
  // tiles, 2 grid, 2 escape slots, 2 codebook count. The salt is counted for each language, which
  // at worst reserves a little too much.
  out.reserve(61 + source_name.size() + codebook_bytes + SALT_SIZE + tile_ids.size() * width);
  out.append(MAGIC);
  put_be(out, static_cast<uint64_t>(language_id), 1);
  put_be(out, source_size, 8);
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  put_be(out, source_name.size(), 2);
  out.append(source_name);
  put_be(out, n_tiles, 4);
  put_be(out, grid_cols, 2);
  put_be(out, escape_slots, 2);
  put_be(out, codebook.size(), 2);
  for (const auto& [id, seq] : codebook) {  // std::map iterates in ascending id order
    put_be(out, id, 2);
    put_be(out, seq.size(), 2);
    out.append(seq);
  }
  // A salt passed along with an unencrypted language is left out, since the reader would take it
  // for tiles.
  if (is_encrypted(language_id)) out.append(*salt);
  if (width == 1) {
    size_t start = out.size();
    out.resize(start + tile_ids.size());
    for (size_t i = 0; i < tile_ids.size(); ++i) out[start + i] = static_cast<char>(tile_ids[i]);
  } else {
    size_t start = out.size();
    out.resize(start + 2 * tile_ids.size());
    char* p = out.data() + start;
    // High byte first, as in the header fields: symbol 1000 becomes 03 E8.
    for (uint16_t id : tile_ids) {
      *p++ = static_cast<char>(id >> 8);
      *p++ = static_cast<char>(id & 0xFF);
    }
  }
  return out;
}

void write_tsk(const std::filesystem::path& path, std::string_view source_name, uint64_t source_size,
               const Digest& digest, uint64_t n_tiles, uint64_t grid_cols, uint64_t escape_slots,
               const Codebook& codebook, const TileIds& tile_ids, int language_id,
               const std::optional<std::string>& salt) {
  // The bytes are complete before the path is touched, so a value refused by tsk_bytes leaves an
  // existing file as it was.
  std::string bytes = tsk_bytes(source_name, source_size, digest, n_tiles, grid_cols, escape_slots, codebook, tile_ids,
                                language_id, salt);
  fs::write_file(path, bytes);
}

TsDocument parse_tsk(std::string_view bytes, const std::string& path) {
  FieldReader in(bytes, path);
  Header h = read_header(in, bytes, path);
  TsDocument doc;
  doc.language_id = h.language_id;
  doc.language_name = language_name(h.language_id);
  doc.orig_filename = std::move(h.filename);
  doc.orig_size = h.orig_size;
  doc.sha256 = h.sha256;
  doc.n_tiles = h.n_tiles;
  doc.grid_cols = h.grid_cols;
  doc.escape_slots = h.escape_slots;

  in.need(uint64_t{4} * h.n_codebook, "the codebook");  // each entry holds at least its 4-byte head
  doc.codebook.reserve(h.n_codebook);
  // One slot for each possible 16-bit id, with -1 for ids not seen yet, so repeats are found
  // without searching the codebook.
  std::vector<int32_t> place(65536, -1);  // symbol id -> index in doc.codebook
  for (uint32_t i = 0; i < h.n_codebook; ++i) {
    auto id = static_cast<uint16_t>(in.uint(2, "the codebook"));
    uint64_t len = in.uint(2, "the codebook");
    std::string_view seq = in.take(len, "the codebook");
    // A repeated id keeps its first position but takes the last sequence: entries 200 "xy", 3 "z",
    // 200 "w" become 200 "w", 3 "z".
    if (place[id] >= 0) {
      doc.codebook[place[id]].second = std::string(seq);
    } else {
      place[id] = static_cast<int32_t>(doc.codebook.size());
      doc.codebook.emplace_back(id, std::string(seq));
    }
  }
  if (is_encrypted(h.language_id)) doc.salt = std::string(in.take(SALT_SIZE, "the salt"));

  const int width = tile_width(h.language_id);
  // Taking the bytes first proves that the declared tiles are present before memory is set aside
  // for them. The product is computed in 64 bits: 4294967295 tiles of 2 bytes do not fit in 32.
  std::string_view tiles = in.take(uint64_t{h.n_tiles} * width, "the tiles");
  const auto* p = reinterpret_cast<const uint8_t*>(tiles.data());
  if (width == 1) {
    doc.tile_ids.assign(p, p + h.n_tiles);  // widening copy, no zero fill first
  } else {
    doc.tile_ids.resize(h.n_tiles);
    for (uint32_t i = 0; i < h.n_tiles; ++i) doc.tile_ids[i] = static_cast<uint16_t>((p[2 * i] << 8) | p[2 * i + 1]);
  }
  return doc;  // bytes after the last tile are ignored
}

TsDocument read_tsk(const std::filesystem::path& path) {
  // The magic first, as inspect_tsk does: a device or a huge file of anything else is
  // refused after 8 bytes instead of being read whole.
  uint64_t size = 0;
  if (read_prefix(path, MAGIC.size(), size) != MAGIC) throw Error("Not a .tsk file: " + path.string());
  return parse_tsk(fs::read_file(path), path.string());
}

void inspect_tsk(const std::filesystem::path& path, std::ostream& out) {
  const std::string shown = path.string();
  // The header is at most 61 + 65535 bytes; read no more than that.
  uint64_t size = 0;
  const std::string head = read_prefix(path, 61 + 0xFFFF, size);
  FieldReader in(head, shown);
  Header h = read_header(in, head, shown);

  // Numbers are formatted in a separate stream, so flags the caller set on `out`, such as hex, do
  // not alter them, and the summary goes out in one piece.
  std::ostringstream lines;
  lines << "File       : " << shown << "  (" << commas(size) << " bytes)\n"
        << "Language   : " << language_name(h.language_id) << "\n"
        << "Original   : " << h.filename << "  (" << commas(h.orig_size) << " bytes)\n"
        << "SHA-256    : " << crypto::to_hex(h.sha256.data(), 8) << "...\n"
        << "Tiles      : " << text::with_commas(h.n_tiles) << "  grid " << h.grid_cols << " wide  ("
        << tile_width(h.language_id) << " byte/tile)\n"
        << "Codebook   : " << h.n_codebook << " entries  escape_slots: " << h.escape_slots << "\n";
  out << lines.str() << std::flush;
}

void inspect_tsk(const std::filesystem::path& path) { inspect_tsk(path, std::cout); }

}  // namespace vk::tsk
