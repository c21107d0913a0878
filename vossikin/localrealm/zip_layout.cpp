/*
 * Parses a ZIP archive's own records from bytes in memory, to learn where members' data lies so
 * that it can be read in place. Both public functions find the central directory through the end
 * record; one returns its raw bytes, the other walks its entries and follows them to their local
 * headers. Reads go through ZipBytes, which throws when a record leaves the archive.
 */
#include "vk/realm/zip_layout.h"

#include <cstring>

#include "vk/errors.h"

namespace vk::realm {

namespace {

// Keeps a view of the bytes and a reference to the label, so both must outlive it.
class ZipBytes {
 public:
  ZipBytes(std::string_view bytes, const std::string& label) : bytes_(bytes), label_(label) {}

  uint64_t u16(uint64_t at) const { return get(at, 2); }
  uint64_t u32(uint64_t at) const { return get(at, 4); }
  uint64_t u64(uint64_t at) const { return get(at, 8); }
  std::string_view slice(uint64_t at, uint64_t n) const {
    need(at, n);
    return bytes_.substr(at, n);
  }
  uint64_t size() const { return bytes_.size(); }
  [[noreturn]] void damaged(const std::string& what) const {
    throw Error(label_ + ": damaged ZIP archive (" + what + ")");
  }

 private:
  void need(uint64_t at, uint64_t n) const {
    // Subtracting avoids the wrap that at + n could make: with 100 bytes, at 10 and n 2^64 - 1,
    // the sum would be 9 and pass.
    if (at > bytes_.size() || n > bytes_.size() - at) damaged("a record runs past the end of the file");
  }
  uint64_t get(uint64_t at, int n) const {
    need(at, static_cast<uint64_t>(n));
    uint64_t v = 0;
    // ZIP numbers are little-endian, so the last byte goes in first: the bytes 50 4b give 0x4b50.
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes_[at + static_cast<uint64_t>(i)]);
    return v;
  }
  std::string_view bytes_;
  const std::string& label_;
};

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;

struct CentralDirectory {
  uint64_t entries = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

CentralDirectory find_directory(const ZipBytes& r) {
  if (r.size() < 22) throw Error("not a ZIP archive");
  const uint64_t lowest = r.size() >= 22 + 65535 ? r.size() - 22 - 65535 : 0;
  // Searches backwards, as a comment of up to 65535 bytes may follow the 22-byte end record. A
  // match counts only if its comment ends the file exactly: found at 90 with 10 comment bytes, 90
  // + 22 + 10 must be 122.
  for (uint64_t at = r.size() - 22;; --at) {
    if (r.u32(at) == kEndSignature && at + 22 + r.u16(at + 20) == r.size()) {
      CentralDirectory d{r.u16(at + 10), r.u32(at + 16), r.u32(at + 12)};
      if ((d.entries == 0xFFFF || d.offset == 0xFFFFFFFF || d.size == 0xFFFFFFFF) && at >= 20 &&
          r.u32(at - 20) == kZip64LocatorSignature) {
        const uint64_t end64 = r.u64(at - 20 + 8);
        if (r.u32(end64) != kZip64EndSignature) r.damaged("the ZIP64 end record is missing");
        d = CentralDirectory{r.u64(end64 + 32), r.u64(end64 + 48), r.u64(end64 + 40)};
      }
      return d;
    }
    // Tested before --at, which would wrap around at 0.
    if (at == lowest) break;
  }
  throw Error("not a ZIP archive");
}

}  // namespace

namespace {

CentralDirectory directory_of(const ZipBytes& r, const std::string& label) {
  try {
    return find_directory(r);
  } catch (const Error& e) {
    // find_directory's plain message lacks the label; those from damaged already have it and pass
    // unchanged.
    if (std::strcmp(e.what(), "not a ZIP archive") == 0) throw Error(label + ": not a ZIP archive");
    throw;
  }
}

}  // namespace

// The result points into archive and is valid as long as those bytes are.
std::string_view zip_central_directory(std::string_view archive, const std::string& label) {
  const ZipBytes r(archive, label);
  const CentralDirectory d = directory_of(r, label);
  return r.slice(d.offset, d.size);
}

std::unordered_map<std::string, ZipMemberPlace> read_zip_places(std::string_view archive, const std::string& label) {
  const ZipBytes r(archive, label);
  const CentralDirectory d = directory_of(r, label);
  std::unordered_map<std::string, ZipMemberPlace> places;
  uint64_t at = d.offset;
  for (uint64_t i = 0; i < d.entries; ++i) {
    if (r.u32(at) != kCentralSignature) r.damaged("central directory entry " + std::to_string(i) + " is missing");
    ZipMemberPlace m;
    m.encrypted = (r.u16(at + 8) & 1) != 0;
    m.method = static_cast<uint16_t>(r.u16(at + 10));
    m.crc32 = static_cast<uint32_t>(r.u32(at + 16));
    m.compressed_size = r.u32(at + 20);
    m.size = r.u32(at + 24);
    const uint64_t name_length = r.u16(at + 28), extra_length = r.u16(at + 30), comment_length = r.u16(at + 32);
    uint64_t local = r.u32(at + 42);
    const std::string name(r.slice(at + 46, name_length));
    // ZIP64: the 64-bit values of the fields that hold all ones, in this order.
    for (uint64_t e = at + 46 + name_length, end = e + extra_length; e + 4 <= end;) {
      const uint64_t id = r.u16(e), n = r.u16(e + 2);
      if (id == 0x0001) {
        uint64_t f = e + 4;
        // Values are present just for the fields holding all ones: if size and local do and
        // compressed_size does not, the first 8 bytes are size and the next 8 are local.
        for (uint64_t* field : {&m.size, &m.compressed_size, &local}) {
          if (*field == 0xFFFFFFFF && f + 8 <= e + 4 + n) {
            *field = r.u64(f);
            f += 8;
          }
        }
      }
      e += 4 + n;
    }
    // A member without its local header, or whose data runs past the end, cannot be
    // read in place; reading it whole reports the damage.
    if (local <= r.size() && r.size() - local >= 30 && r.u32(local) == kLocalSignature) {
      // The local header's own name and extra lengths count here, as they may differ from the
      // central entry's: local 1000 with lengths 8 and 20 gives 1058.
      m.data_offset = local + 30 + r.u16(local + 26) + r.u16(local + 28);
      m.inside = m.data_offset <= r.size() && m.compressed_size <= r.size() - m.data_offset;
    } else {
      m.inside = false;
    }
    places.emplace(name, m);  // the first of two members of one name counts, as for libzip
    at += 46 + name_length + extra_length + comment_length;
  }
  return places;
}

}  // namespace vk::realm
