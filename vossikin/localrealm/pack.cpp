/*
 * Opens a pack, a zip archive of shards with a JSON manifest, as a LocalRealm. Without a named
 * work directory it first tries to read the arrays straight from a mapping of the file, then from
 * the pack cache if one is configured, and extracts the shards only when both decline; a named
 * directory goes straight to extraction. On each path the manifest is read and its shard count
 * checked before a shard is touched. An empty optional means "try the next way", while a damaged
 * pack is reported by an exception. The checks in detail are shared with the cache, which extracts
 * too.
 */
#include "vk/realm/pack.h"

#include <bit>

#include "pack_checks.h"
#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/mapped_file.h"
#include "vk/parallel.h"
#include "vk/realm/pack_cache.h"
#include "vk/realm/zip_archive.h"
#include "vk/realm/zip_layout.h"
#include "vk/shard/lexicon.h"
#include "vk/text.h"

namespace vk::realm {

namespace stdfs = std::filesystem;
using vk::json::Json;

// Joined with "/" as text and not as a filesystem path, since these are names inside the archive:
// "s1" and "seq.bin" give "shards/s1/seq.bin".
std::string shard_member_name(const std::string& shard_id, const std::string& file) {
  return "shards/" + shard_id + "/" + file;
}

// The member's name goes in front of each message, because the parser sees only bytes and several
// members are read through here.
PackManifest parse_manifest_bytes(std::string_view bytes, const std::string& member) {
  Json value;
  try {
    value = vk::json::parse_detect_encoding(bytes);
  } catch (const JsonDecodeError& e) {
    // Thrown again as the same type, so a caller that tells bad JSON from other errors still can.
    throw JsonDecodeError(member + ": " + e.what());
  }
  // A bare list or number is valid JSON, but the code that follows looks up fields by name.
  if (!value.is_object()) throw Error(member + ": not a JSON object");
  return value;
}

namespace detail {

// Refuses a member that compresses better than shard arrays and JSON ever do: what only
// a crafted archive achieves, to fill the disk or the memory of whoever opens it.
void check_ratio(const ZipArchive& archive, const std::string& member) {
  const ZipArchive::Sizes declared = archive.sizes(member);
  // Small members are let through whatever their ratio: the room they can take is bounded by this
  // threshold.
  if (declared.size < RATIO_CHECKED_FROM) return;
  // The zero test comes first to keep the division defined. The division drops the remainder, so
  // 2,999 bytes from 1,000 count as a ratio of 2.
  if (declared.compressed == 0 || declared.size / declared.compressed > MAX_COMPRESSION_RATIO) {
    throw Error(archive.path().string() + ": member '" + member + "' would expand " +
                std::to_string(declared.compressed) + " bytes to " + std::to_string(declared.size) + ", more than " +
                std::to_string(MAX_COMPRESSION_RATIO) + ":1; refused as a damaged or hostile pack");
  }
}

// Two limits, as neither covers the other: a huge member with a modest ratio passes the first
// check and is held by the byte limit given to read().
PackManifest read_manifest_member(const ZipArchive& archive, const std::string& member) {
  check_ratio(archive, member);
  return parse_manifest_bytes(archive.read(member, MAX_MANIFEST_BYTES), member);
}

// The temporary folder must hold every extracted file, by the sizes the archive declares
// (which reading then holds it to), before the first is written.
void check_room(const ZipArchive& archive, const std::vector<std::string>& ids, const stdfs::path& dir) {
  // One pass does both jobs: it adds up the sizes and checks the ratio of each shard file, so
  // callers that extract need no ratio check of their own for these members.
  uint64_t needed = 0;
  for (const std::string& id : ids) {
    for (const char* file : SHARD_FILES) {
      const std::string member = shard_member_name(id, file);
      check_ratio(archive, member);
      const uint64_t size = archive.sizes(member).size;
      // The sum stops at UINT64_MAX instead of wrapping. With 10 left before the maximum, a member
      // of 20 bytes sets it to the maximum; a wrapped sum would be 9 and seem to fit.
      needed = size > UINT64_MAX - needed ? UINT64_MAX : needed + size;
    }
  }
  const uint64_t free = vk::fs::free_bytes(dir);
  if (needed > free) {
    // Both figures are cut to INT64_MAX for the message only, because with_commas takes a signed
    // number and a larger value would print as negative.
    throw FileError(archive.path().string() + ": its shards take " +
                    vk::text::with_commas(static_cast<long long>(std::min<uint64_t>(needed, INT64_MAX))) +
                    " bytes once extracted, but " + dir.string() + " has only " +
                    vk::text::with_commas(static_cast<long long>(std::min<uint64_t>(free, INT64_MAX))) + " bytes free");
  }
}

// Every path that opens a realm gets its ids here, so the limit holds before vectors are sized or
// folders are made by the number of shards.
std::vector<std::string> checked_shard_ids(const stdfs::path& pack, const PackManifest& manifest) {
  std::vector<std::string> ids = manifest_shard_ids(manifest);
  if (ids.size() > MAX_SHARDS) {
    throw Error(pack.string() + ": manifest.json lists " + vk::text::with_commas(static_cast<long long>(ids.size())) +
                " shards, more than the " + vk::text::with_commas(MAX_SHARDS) + " a pack may have");
  }
  return ids;
}

}  // namespace detail

using detail::check_ratio;
using detail::check_room;
using detail::checked_shard_ids;
using detail::read_manifest_member;

PackManifest read_manifest(const stdfs::path& pack) {
  ZipArchive archive(pack);
  return read_manifest_member(archive, MANIFEST_MEMBER);
}

std::string_view layout_name(PackLayout layout) { return layout == PackLayout::mapped ? "mapped" : "compressed"; }

namespace {

// The arrays read in place: every member but meta.json, which is parsed into memory.
constexpr const char* kInPlaceArrays[] = {"seq.bin", "pos.bin", "offs.bin"};

// True only if each shard has all three arrays in a form that can be read from the mapping. A
// missing array also gives false, which leaves the error to the extraction that follows. The
// lexicon is not required, as meta.json can take its place.
bool arrays_readable_in_place(const std::unordered_map<std::string, ZipMemberPlace>& places,
                              const std::vector<std::string>& ids) {
  // Without this a pack with no shards would pass, the loop having nothing to refuse.
  if (ids.empty()) return false;
  for (const std::string& id : ids) {
    for (const char* file : kInPlaceArrays) {
      auto it = places.find(shard_member_name(id, file));
      // The arrays are read as 32-bit words, so a size such as 4,098 would leave two bytes over.
      if (it == places.end() || !it->second.readable_in_place() || it->second.size % 4 != 0) return false;
    }
  }
  return true;
}

}  // namespace

// A figures manifest needs both the flag in the main manifest and the member itself. A flag
// without the member means no figures, not an error.
std::optional<Json> figures_manifest_of(const PackManifest& manifest, const ZipArchive& archive) {
  auto flag = manifest.find("figures");
  if (flag != manifest.end() && json_flag_is_set(*flag) && archive.contains(FIGURES_MANIFEST_MEMBER)) {
    return read_manifest_member(archive, FIGURES_MANIFEST_MEMBER);
  }
  return std::nullopt;
}

// Tells what the file's layout is, not what this machine will do with it: on a big-endian one a
// "mapped" pack is still declined by open_pack_in_place.
PackLayout pack_layout(const stdfs::path& pack) {
  const std::shared_ptr<const vk::MappedFile> file = vk::MappedFile::open(pack);
  ZipArchive archive(file->bytes(), pack);
  const std::vector<std::string> ids = checked_shard_ids(pack, read_manifest_member(archive, MANIFEST_MEMBER));
  return arrays_readable_in_place(read_zip_places(file->bytes(), pack.string()), ids) ? PackLayout::mapped
                                                                                      : PackLayout::compressed;
}

std::optional<LocalRealm> open_pack_in_place(const stdfs::path& pack) {
  // The arrays are used as they lie in the file, with no byte swapping, so they make sense only
  // where the native order is little-endian.
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  std::shared_ptr<const vk::MappedFile> file = vk::MappedFile::open(pack);
  // libzip reads the small members (CRC-checked) from the same mapping, so that every
  // byte of the realm comes from one version of the file.
  ZipArchive archive(file->bytes(), pack);
  PackManifest manifest = read_manifest_member(archive, MANIFEST_MEMBER);
  const std::vector<std::string> ids = checked_shard_ids(pack, manifest);
  const auto places = read_zip_places(file->bytes(), pack.string());
  // Decided before meta.json or a lexicon is looked at, so a pack of another layout costs little
  // here.
  if (!arrays_readable_in_place(places, ids)) return std::nullopt;

  // Each shard's lexicon when it is in place and made from the meta.json beside it;
  // otherwise that meta.json, parsed.
  std::vector<std::string_view> lexicons(ids.size());
  // For each shard one of the two is filled and the other stays empty.
  std::vector<std::string> metas(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    auto lexicon = places.find(shard_member_name(ids[i], vk::shard::LEXICON_FILE));
    auto meta = places.find(shard_member_name(ids[i], "meta.json"));
    if (lexicon != places.end() && meta != places.end() && lexicon->second.readable_in_place()) {
      const std::string_view bytes = file->bytes().substr(lexicon->second.data_offset, lexicon->second.size);
      // Checksum and size come from the archive's directory, so a match spares reading and parsing
      // meta.json.
      if (vk::shard::lexicon_describes(bytes, meta->second.crc32, meta->second.size)) {
        // A view into the mapping, not a copy; it stays valid through the keeper set on the shard
        // below.
        lexicons[i] = bytes;
        continue;
      }
    }
    // This read has no byte limit, unlike the manifest's, so the ratio is checked first.
    check_ratio(archive, shard_member_name(ids[i], "meta.json"));
    metas[i] = archive.read(shard_member_name(ids[i], "meta.json"));
  }
  // Has to come before archive.close(), since the figures manifest is a member of the same
  // archive.
  std::optional<Json> figures = figures_manifest_of(manifest, archive);
  archive.close();

  // The cast relies on arrays_readable_in_place, which has checked that the members exist, can be
  // read where they lie and are whole words: 4,096 bytes give 1,024 words.
  auto words = [&](const std::string& id, const char* name) {
    const ZipMemberPlace& m = places.at(shard_member_name(id, name));
    return std::span<const uint32_t>(reinterpret_cast<const uint32_t*>(file->bytes().data() + m.data_offset),
                                     m.size / 4);
  };
  // Optional slots let the decoders be built in any order. Each task writes only its own index, so
  // no lock is needed.
  std::vector<std::optional<vk::shard::ShardDecoder>> loaded(ids.size());
  vk::parallel_for(ids.size(), 8, [&](size_t i) {
    vk::shard::ShardInPlace shard;
    shard.name = pack / "shards" / ids[i];
    shard.seq = words(ids[i], "seq.bin");
    shard.pos = words(ids[i], "pos.bin");
    shard.offs = words(ids[i], "offs.bin");
    // Holds the mapping open for as long as the shard needs it, since its spans point into it.
    shard.keeper = file;
    shard.meta_json = metas[i];
    shard.lexicon = lexicons[i];
    loaded[i].emplace(shard);
  });
  std::vector<vk::shard::ShardDecoder> shards;
  shards.reserve(ids.size());
  // Moved out in the order of ids, so the shards follow the manifest however the tasks finished.
  for (auto& shard : loaded) shards.push_back(std::move(*shard));
  // Placed after the decoders are built, so that it covers the whole time the opening spent
  // reading the file.
  file->check_unchanged();
  std::vector<std::shared_ptr<const vk::MappedFile>> mappings{std::move(file)};
  return LocalRealm(std::move(shards), std::move(manifest), pack, std::move(figures), std::move(mappings));
}

// The mapped layout goes first because it writes nothing. The cache setting is therefore read only
// for packs that cannot be mapped, and a malformed value raises its error only for those. The
// cache may decline too, with an empty result.
std::optional<LocalRealm> open_pack_without_extracting(const stdfs::path& pack) {
  if (std::optional<LocalRealm> realm = open_pack_in_place(pack)) return realm;
  if (const std::optional<PackCache> cache = PackCache::from_environment()) return cache->open(pack);
  return std::nullopt;
}

LocalRealm open_pack(const stdfs::path& pack, const std::optional<stdfs::path>& work_dir) {
  // An empty path counts as no work directory, here and in "named" below.
  if (!work_dir || work_dir->empty()) {
    if (std::optional<LocalRealm> realm = open_pack_without_extracting(pack)) return std::move(*realm);
  }
  ZipArchive archive(pack);
  PackManifest manifest = read_manifest_member(archive, MANIFEST_MEMBER);
  const std::vector<std::string> ids = checked_shard_ids(pack, manifest);

  const bool named = work_dir && !work_dir->empty();
  // Room is checked where the files will go: the named directory, else the temporary folder.
  stdfs::path room = named ? *work_dir : stdfs::temp_directory_path();
  while (named && !room.empty() && !stdfs::exists(room)) room = room.parent_path();
  // The climb stops at the nearest folder that exists. For a relative "work/new" with neither part
  // there yet it ends at the empty path, which stands for the current folder.
  check_room(archive, ids, room.empty() ? stdfs::path(".") : room);

  // A fresh directory is this opening's own until the realm is built over it: any failure
  // before then (a missing member, a damaged shard) removes it with what it holds.
  std::optional<vk::fs::TempDir> fresh;
  if (!named) fresh.emplace("vkn_");
  const stdfs::path dir = named ? *work_dir : fresh->path();
  for (const std::string& id : ids) {
    stdfs::path shard_dir = dir / id;
    std::error_code ec;
    stdfs::create_directories(shard_dir, ec);
    // The error code is turned into a FileError naming the folder, the type used for the other
    // file troubles here.
    if (ec) throw FileError(shard_dir.string() + ": " + ec.message());
    for (const char* file : SHARD_FILES) archive.extract_to(shard_member_name(id, file), shard_dir / file);
  }

  // Before close(), which ends reading from the archive, and before the manifest is moved into the
  // realm below.
  std::optional<Json> figures = figures_manifest_of(manifest, archive);
  archive.close();
  // If this throws, fresh still owns the folder and removes it. A named directory is left as it
  // is, even after a failure.
  LocalRealm realm(dir, std::move(manifest), pack, std::move(figures));
  if (fresh) fresh->release();  // the realm's close() removes it from now on
  return realm;
}

}  // namespace vk::realm
