#include "test_pack.h"

#include <zip.h>

#include <stdexcept>

#include "vk/fs.h"
#include "vk/json.h"

namespace vk::realm::testing {

void TestZip::add(std::string name, std::string bytes, Method method) {
  members_.push_back(Member{std::move(name), std::move(bytes), method});
}

void TestZip::add_shard(const std::string& id, std::span<const vk::shard::TitledText> documents, Method method) {
  vk::fs::TempDir dir("vk_test_shard_");
  vk::shard::write_shard(dir.path(), documents);
  for (const char* file : {"seq.bin", "pos.bin", "offs.bin", "meta.json"}) {
    add("shards/" + id + "/" + file, vk::fs::read_file(dir.path() / file), method);
  }
}

void TestZip::write(const std::filesystem::path& path) const {
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (zip == nullptr) throw std::runtime_error("test zip: cannot create " + path.string());
  auto fail = [&](const std::string& what) {
    std::string reason = zip_strerror(zip);
    zip_discard(zip);
    throw std::runtime_error("test zip: " + what + ": " + reason);
  };
  for (const Member& m : members_) {
    zip_source_t* source = zip_source_buffer(zip, m.bytes.data(), m.bytes.size(), 0);
    if (source == nullptr) fail(m.name);
    zip_int64_t index = zip_file_add(zip, m.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);
      fail(m.name);
    }
    const zip_int32_t method = m.method == Method::Stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    if (zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), method, 0) != 0) fail(m.name);
  }
  if (zip_close(zip) != 0) fail("close");
}

namespace {

uint16_t u16_at(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t u32_at(const std::string& b, size_t at) { return u16_at(b, at) | static_cast<uint32_t>(u16_at(b, at + 2)) << 16; }
void put_le(std::string& b, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}
std::string le(uint64_t v, int bytes) {
  std::string out(static_cast<size_t>(bytes), '\0');
  put_le(out, 0, v, bytes);
  return out;
}

}  // namespace

void declare_sizes(const std::filesystem::path& path, const std::string& member, uint64_t compressed,
                   uint64_t uncompressed) {
  const std::string bytes = vk::fs::read_file(path);
  const size_t eocd = bytes.rfind("PK\x05\x06");
  if (eocd == std::string::npos) throw std::runtime_error("declare_sizes: no end of central directory");
  const uint16_t entries = u16_at(bytes, eocd + 10);
  const size_t cd_start = u32_at(bytes, eocd + 16);
  std::string directory;
  bool found = false;
  for (size_t at = cd_start, k = 0; k < entries; ++k) {
    const size_t name_length = u16_at(bytes, at + 28), extra_length = u16_at(bytes, at + 30),
                 comment_length = u16_at(bytes, at + 32);
    std::string head = bytes.substr(at, 46);
    const std::string name = bytes.substr(at + 46, name_length);
    std::string extra = bytes.substr(at + 46 + name_length, extra_length);
    const std::string comment = bytes.substr(at + 46 + name_length + extra_length, comment_length);
    if (name == member) {
      found = true;
      put_le(head, 20, 0xFFFFFFFFu, 4);  // the sizes are in the ZIP64 field
      put_le(head, 24, 0xFFFFFFFFu, 4);
      extra += le(1, 2) + le(16, 2) + le(uncompressed, 8) + le(compressed, 8);
      put_le(head, 30, extra.size(), 2);
    }
    directory += head + name + extra + comment;
    at += 46 + name_length + extra_length + comment_length;
  }
  if (!found) throw std::runtime_error("declare_sizes: no member " + member);
  std::string end = bytes.substr(eocd);
  put_le(end, 12, directory.size(), 4);
  vk::fs::write_file(path, bytes.substr(0, cd_start) + directory + end);
}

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
