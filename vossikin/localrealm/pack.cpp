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

namespace {

// Refuses a member that compresses better than shard arrays and JSON ever do: what only
// a crafted archive achieves, to fill the disk or the memory of whoever opens it.
void check_ratio(const ZipArchive& archive, const std::string& member) {
  const ZipArchive::Sizes declared = archive.sizes(member);
  if (declared.size < RATIO_CHECKED_FROM) return;
  if (declared.compressed == 0 || declared.size / declared.compressed > MAX_COMPRESSION_RATIO) {
    throw Error(archive.path().string() + ": member '" + member + "' would expand " +
                std::to_string(declared.compressed) + " bytes to " + std::to_string(declared.size) +
                ", more than " + std::to_string(MAX_COMPRESSION_RATIO) + ":1; refused as a damaged or hostile pack");
  }
}

PackManifest read_manifest_member(const ZipArchive& archive, const std::string& member) {
  check_ratio(archive, member);
  return parse_manifest_bytes(archive.read(member, MAX_MANIFEST_BYTES), member);
}

// The temporary folder must hold every extracted file, by the sizes the archive declares
// (which reading then holds it to), before the first is written.
void check_room(const ZipArchive& archive, const std::vector<std::string>& ids, const stdfs::path& dir) {
  uint64_t needed = 0;
  for (const std::string& id : ids) {
    for (const char* file : SHARD_FILES) {
      const std::string member = shard_member_name(id, file);
      check_ratio(archive, member);
      const uint64_t size = archive.sizes(member).size;
      needed = size > UINT64_MAX - needed ? UINT64_MAX : needed + size;
    }
  }
  const uint64_t free = vk::fs::free_bytes(dir);
  if (needed > free) {
    throw FileError(archive.path().string() + ": its shards take " + vk::text::with_commas(static_cast<long long>(std::min<uint64_t>(needed, INT64_MAX))) +
                    " bytes once extracted, but " + dir.string() + " has only " +
                    vk::text::with_commas(static_cast<long long>(std::min<uint64_t>(free, INT64_MAX))) + " bytes free");
  }
}

}  // namespace

PackManifest read_manifest(const stdfs::path& pack) {
  ZipArchive archive(pack);
  return read_manifest_member(archive, MANIFEST_MEMBER);
}

LocalRealm open_pack(const stdfs::path& pack, const std::optional<stdfs::path>& work_dir) {
  ZipArchive archive(pack);
  PackManifest manifest = read_manifest_member(archive, MANIFEST_MEMBER);
  const std::vector<std::string> ids = manifest_shard_ids(manifest);
  if (ids.size() > MAX_SHARDS) {
    throw Error(pack.string() + ": manifest.json lists " + vk::text::with_commas(static_cast<long long>(ids.size())) +
                " shards, more than the " + vk::text::with_commas(MAX_SHARDS) + " a pack may have");
  }

  const bool named = work_dir && !work_dir->empty();
  // Room is checked where the files will go: the named directory, else the temporary folder.
  stdfs::path room = named ? *work_dir : stdfs::temp_directory_path();
  while (named && !room.empty() && !stdfs::exists(room)) room = room.parent_path();
  check_room(archive, ids, room.empty() ? stdfs::path(".") : room);

  stdfs::path dir = named ? *work_dir : vk::fs::make_private_temp_dir("vkn_");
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
    figures = read_manifest_member(archive, FIGURES_MANIFEST_MEMBER);
  }
  archive.close();
  return LocalRealm(std::move(dir), std::move(manifest), pack, std::move(figures));
}

}  // namespace vk::realm
