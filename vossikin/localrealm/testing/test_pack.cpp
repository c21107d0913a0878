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
