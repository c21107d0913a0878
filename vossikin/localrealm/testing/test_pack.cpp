/*
 * Builds ZIP packs for tests through libzip and can make a finished archive declare false sizes.
 * Members gather in a TestZip in the order they are added; writing emits them, and does so a
 * second time with padding when some must lie aligned in the file. Copying an existing pack goes
 * through the same class, while declare_sizes edits the bytes of a file already on disk and so has
 * to come after the writing.
 */
#include "vk/testing/realm/test_pack.h"

#include <zip.h>

#include <stdexcept>

#include "vk/fs.h"
#include "vk/json.h"
#include "vk/realm/zip_layout.h"
#include "vk/shard/lexicon.h"

namespace vk::realm::testing {

namespace {
// An extra-field id of no meaning to readers: it only pads.
constexpr zip_uint16_t kPaddingField = 0xA11C;
}  // namespace

void TestZip::add(std::string name, std::string bytes, Method method) {
  // A repeated name is not refused here; when the archive is written, the later member replaces
  // the earlier.
  members_.push_back(Member{std::move(name), std::move(bytes), method});
}

void TestZip::add_shard(const std::string& id, std::span<const vk::shard::TitledText> documents, Method method) {
  vk::fs::TempDir dir("vk_test_shard_");
  vk::shard::write_shard(dir.path(), documents);
  for (const char* file : {"seq.bin", "pos.bin", "offs.bin", "meta.json"}) {
    // In an aligned pack only the arrays and the lexicon are stored in place; meta.json is
    // deflated.
    const bool meta = std::string_view(file) == "meta.json";
    add("shards/" + id + "/" + file, vk::fs::read_file(dir.path() / file),
        meta && method == Method::StoredAligned ? Method::Deflate : method);
  }
  if (method == Method::StoredAligned) {
    add("shards/" + id + "/" + vk::shard::LEXICON_FILE,
        vk::shard::lexicon_for_meta(vk::fs::read_file(dir.path() / "meta.json")), Method::StoredAligned);
  }
}

void TestZip::write(const std::filesystem::path& path) const {
  std::vector<uint64_t> padding(members_.size(), 0);
  write_once(path, padding);
  bool aligned = false;
  for (const Member& m : members_) aligned |= m.method == Method::StoredAligned;
  if (!aligned) return;
  // The offsets of the first pass, moved by the padding of the members before each.
  const auto places = vk::realm::read_zip_places(vk::fs::read_file(path), path.string());
  uint64_t shift = 0;
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].method != Method::StoredAligned) continue;
    // Contents and methods are the same in both passes, so a member moves only by the padding put
    // before it, which `shift` adds up.
    const uint64_t at = places.at(members_[i].name).data_offset + shift;
    uint64_t extra = (vk::realm::MAPPED_ALIGNMENT - at % vk::realm::MAPPED_ALIGNMENT) % vk::realm::MAPPED_ALIGNMENT;
    // Suppose an alignment of 64: data at 130 needs 62 more bytes, which is enough. Data at 126
    // needs only 2, less than the 4-byte header, so it gets 66.
    if (extra < 4) extra += vk::realm::MAPPED_ALIGNMENT;  // room for the extra field's own header
    padding[i] = extra;
    shift += extra;
  }
  write_once(path, padding);
  // The second archive is read back, so a mistake in the offsets stops the test here.
  for (const auto& [name, place] : vk::realm::read_zip_places(vk::fs::read_file(path), path.string())) {
    for (const Member& m : members_) {
      if (m.name == name && m.method == Method::StoredAligned && !place.readable_in_place()) {
        throw std::runtime_error("test zip: " + name + " did not land aligned");
      }
    }
  }
}

void TestZip::write_once(const std::filesystem::path& path, const std::vector<uint64_t>& padding) const {
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (zip == nullptr) throw std::runtime_error("test zip: cannot create " + path.string());
  auto fail = [&](const std::string& what) {
    // The message belongs to the handle, so it is copied before the handle is discarded.
    std::string reason = zip_strerror(zip);
    zip_discard(zip);
    throw std::runtime_error("test zip: " + what + ": " + reason);
  };
  for (size_t i = 0; i < members_.size(); ++i) {
    const Member& m = members_[i];
    // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
    // members_ must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(zip, m.bytes.data(), m.bytes.size(), 0);
    if (source == nullptr) fail(m.name);
    zip_int64_t index = zip_file_add(zip, m.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      // A successful add hands the source over to libzip; only after a failed one must it be freed
      // here.
      zip_source_free(source);
      fail(m.name);
    }
    const zip_int32_t method = m.method == Method::Deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
    if (zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), method, 0) != 0) fail(m.name);
    // The padding includes the field's header of 4 bytes, so that many fewer zeros are written.
    // The field goes into the local header alone, which is what pushes the data along.
    if (padding[i] >= 4) {
      const std::string zeros(padding[i] - 4, '\0');
      if (zip_file_extra_field_set(zip, static_cast<zip_uint64_t>(index), kPaddingField, ZIP_EXTRA_FIELD_NEW,
                                   reinterpret_cast<const zip_uint8_t*>(zeros.data()),
                                   static_cast<zip_uint16_t>(zeros.size()), ZIP_FL_LOCAL) != 0) {
        fail(m.name);
      }
    }
  }
  // The archive is written at this point. A failed close leaves the handle open, so fail can still
  // discard it.
  if (zip_close(zip) != 0) fail("close");
}

void write_mapped_copy(const std::filesystem::path& source, const std::filesystem::path& target) {
  int code = 0;
  zip_t* zip = zip_open(source.c_str(), ZIP_RDONLY, &code);
  if (zip == nullptr) throw std::runtime_error("test zip: cannot open " + source.string());
  TestZip out;
  const zip_int64_t n = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const std::string name = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    zip_stat_t st;
    zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
    std::string bytes(st.size, '\0');
    zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr || zip_fread(file, bytes.data(), bytes.size()) != static_cast<zip_int64_t>(bytes.size())) {
      zip_discard(zip);
      throw std::runtime_error("test zip: cannot read " + name);
    }
    zip_fclose(file);
    const bool in_shard = name.rfind("shards/", 0) == 0;
    const bool array = in_shard && name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0;
    const bool meta = in_shard && name.size() > 10 && name.compare(name.size() - 10, 10, "/meta.json") == 0;
    if (name.size() > 12 && name.compare(name.size() - 12, 12, "/lexicon.bin") == 0) continue;  // made anew below
    // This has to come before the next statement, which moves the bytes away.
    std::string lexicon = meta ? vk::shard::lexicon_for_meta(bytes) : std::string();
    out.add(name, std::move(bytes), array ? Method::StoredAligned : Method::Deflate);
    // Cutting the 9 characters of "meta.json" leaves the folder with its slash, as in
    // "shards/s1/".
    if (meta)
      out.add(name.substr(0, name.size() - 9) + vk::shard::LEXICON_FILE, std::move(lexicon), Method::StoredAligned);
  }
  zip_discard(zip);
  out.write(target);
}

namespace {

// Going through unsigned char keeps bytes from 0x80 up from being sign-extended; the bytes 34 12
// (hex) give 0x1234.
uint16_t u16_at(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t u32_at(const std::string& b, size_t at) {
  return u16_at(b, at) | static_cast<uint32_t>(u16_at(b, at + 2)) << 16;
}
// Overwrites bytes already in the string, lowest first; it never lengthens it.
void put_le(std::string& b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}
std::string le(uint64_t v, int bytes) {
  std::string out(static_cast<size_t>(bytes), '\0');
  put_le(out, 0, v, bytes);
  return out;
}

}  // namespace

// Only the central directory and the end record change; local headers and member data stay as
// written. The 16-bit and 32-bit fields of the ordinary end record are used.
void declare_sizes(const std::filesystem::path& path, const std::string& member, uint64_t compressed,
                   uint64_t uncompressed) {
  const std::string bytes = vk::fs::read_file(path);
  // Searched from the back because the end record is the last one in the file.
  const size_t eocd = bytes.rfind("PK\x05\x06");
  if (eocd == std::string::npos) throw std::runtime_error("declare_sizes: no end of central directory");
  const uint16_t entries = u16_at(bytes, eocd + 10);
  const size_t cd_start = u32_at(bytes, eocd + 16);
  std::string directory;
  bool found = false;
  for (size_t at = cd_start, k = 0; k < entries; ++k) {
    const size_t name_length = u16_at(bytes, at + 28), extra_length = u16_at(bytes, at + 30),
                 comment_length = u16_at(bytes, at + 32);
    // A directory entry has 46 fixed bytes, followed by name, extra field and comment, whose
    // lengths it states.
    std::string head = bytes.substr(at, 46);
    const std::string name = bytes.substr(at + 46, name_length);
    std::string extra = bytes.substr(at + 46 + name_length, extra_length);
    const std::string comment = bytes.substr(at + 46 + name_length + extra_length, comment_length);
    if (name == member) {
      found = true;
      put_le(head, 20, 0xFFFFFFFFu, 4);  // the sizes are in the ZIP64 field
      put_le(head, 24, 0xFFFFFFFFu, 4);
      // The ZIP64 field has id 1 and 16 bytes of content, the uncompressed size before the
      // compressed one, so the entry grows by 20 bytes.
      extra += le(1, 2) + le(16, 2) + le(uncompressed, 8) + le(compressed, 8);
      // Readers find the next entry by this length, so it must include the added field.
      put_le(head, 30, extra.size(), 2);
    }
    directory += head + name + extra + comment;
    at += 46 + name_length + extra_length + comment_length;
  }
  if (!found) throw std::runtime_error("declare_sizes: no member " + member);
  std::string end = bytes.substr(eocd);
  // Only the directory's size needs correcting: its start is the same, since nothing before it
  // moved.
  put_le(end, 12, directory.size(), 4);
  vk::fs::write_file(path, bytes.substr(0, cd_start) + directory + end);
}

// `extra_members` is inserted unchecked: the id s1 with "papers": 3 gives {"shards": [{"id":
// "s1"}], "papers": 3}. Ids are escaped as JSON strings.
std::string manifest_text(const std::vector<std::string>& shard_ids, const std::string& extra_members) {
  std::string shards;
  for (const std::string& id : shard_ids) {
    if (!shards.empty()) shards += ", ";
    shards += "{\"id\": " + vk::json::Json(id).dump() + "}";
  }
  std::string text = "{\"shards\": [" + shards + "]";
  if (!extra_members.empty()) text += ", " + extra_members;
  return text + "}";
}

}  // namespace vk::realm::testing
