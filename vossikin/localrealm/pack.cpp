#include "vk/realm/pack.h"

#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/realm/zip_archive.h"
#include "vk/text.h"

namespace vk::realm {

namespace stdfs = std::filesystem;
using vk::json::Json;

std::string shard_member_name(const std::string& shard_id, const std::string& file) {
  return "shards/" + shard_id + "/" + file;
}

PackManifest parse_manifest_bytes(std::string_view bytes, const std::string& member) {
  Json value;
  try {
    value = vk::json::parse_detect_encoding(bytes);
  } catch (const JsonDecodeError& e) {
    throw JsonDecodeError(member + ": " + e.what());
  }
  if (!value.is_object()) throw Error(member + ": not a JSON object");
  return value;
}

PackManifest read_manifest(const stdfs::path& pack) {
  ZipArchive archive(pack);
  return parse_manifest_bytes(archive.read(MANIFEST_MEMBER), MANIFEST_MEMBER);
}

LocalRealm open_pack(const stdfs::path& pack, const std::optional<stdfs::path>& work_dir) {
  ZipArchive archive(pack);
  PackManifest manifest = parse_manifest_bytes(archive.read(MANIFEST_MEMBER), MANIFEST_MEMBER);
  const std::vector<std::string> ids = manifest_shard_ids(manifest);

  stdfs::path dir = (work_dir && !work_dir->empty()) ? *work_dir : vk::fs::make_private_temp_dir("vkn_");
  for (const std::string& id : ids) {
    stdfs::path shard_dir = dir / id;
    std::error_code ec;
    stdfs::create_directories(shard_dir, ec);
    if (ec) throw FileError(shard_dir.string() + ": " + ec.message());
    for (const char* file : SHARD_FILES) archive.extract_to(shard_member_name(id, file), shard_dir / file);
  }

  std::optional<Json> figures;
  auto flag = manifest.find("figures");
  if (flag != manifest.end() && json_flag_is_set(*flag) && archive.contains(FIGURES_MANIFEST_MEMBER)) {
    figures = parse_manifest_bytes(archive.read(FIGURES_MANIFEST_MEMBER), FIGURES_MANIFEST_MEMBER);
  }
  archive.close();
  return LocalRealm(std::move(dir), std::move(manifest), pack, std::move(figures));
}

LocalRealm open_pack_cleanly(const stdfs::path& pack) {
  manifest_shard_ids(read_manifest(pack));
  const stdfs::path dir = vk::fs::make_private_temp_dir("vkn_");
  try {
    return open_pack(pack, dir);
  } catch (...) {
    vk::fs::remove_tree_quietly(dir);
    throw;
  }
}

}  // namespace vk::realm
