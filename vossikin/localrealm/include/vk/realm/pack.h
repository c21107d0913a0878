// Pack archives (.vkn): a ZIP holding manifest.json, each shard's four files under
// "shards/{id}/", and optionally figures_manifest.json with "figures/{fid}.tsk" members.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vk/json.h"
#include "vk/realm/local_realm.h"

namespace vk::realm {

class ZipArchive;

// The files of one shard, in the order in which open_pack extracts them.
inline constexpr const auto& SHARD_FILES = vk::shard::SHARD_FILES;

inline constexpr const char* MANIFEST_MEMBER = "manifest.json";
inline constexpr const char* FIGURES_MANIFEST_MEMBER = "figures_manifest.json";

// Bounds that keep a hostile pack from filling the memory, the disk or the time of the
// one who opens it. Real manifests are kilobytes; real shard arrays and JSON compress a
// few to one, never by hundreds (deflate's own ceiling is about 1030:1).
inline constexpr uint64_t MAX_MANIFEST_BYTES = 16u << 20;  // manifest.json, figures_manifest.json
inline constexpr size_t MAX_SHARDS = 4096;
inline constexpr uint64_t MAX_COMPRESSION_RATIO = 200;    // shard members and manifests
inline constexpr uint64_t RATIO_CHECKED_FROM = 1u << 20;  // smaller members cannot hurt

// "shards/{id}/{file}".
std::string shard_member_name(const std::string& shard_id, const std::string& file);

// Parses a manifest's bytes (UTF-8, UTF-16 or UTF-32, optional byte-order mark); throws
// vk::JsonDecodeError naming `member` when it is no JSON, vk::Error when it is no object.
PackManifest parse_manifest_bytes(std::string_view bytes, const std::string& member);

// Opens the archive, parses its manifest.json and closes it; nothing else is read.
// A manifest above MAX_MANIFEST_BYTES or MAX_COMPRESSION_RATIO is refused unread.
PackManifest read_manifest(const std::filesystem::path& pack);

// How a pack keeps its shards' arrays.
enum class PackLayout {
  mapped,      // stored and page-aligned: read in place, nothing extracted
  compressed,  // otherwise (deflated, or stored but not aligned): extracted on opening
};

// "mapped" or "compressed".
std::string_view layout_name(PackLayout layout);

// The layout of the pack's shards (reads the manifest and the archive's directory).
// Throws like read_manifest, and vk::Error for a manifest without valid shard ids.
PackLayout pack_layout(const std::filesystem::path& pack);

// Opens a pack of the mapped layout in place: the pack file is mapped read-only, the
// shards' arrays are views of the mapping, and nothing is written anywhere. Nothing
// when the pack has another layout (or the host is not little-endian).
std::optional<LocalRealm> open_pack_in_place(const std::filesystem::path& pack);

// A pack of the mapped layout in place, else a compressed one from the pack cache when
// VELDMORAN_PACK_CACHE_MB turns it on (pack_cache.h); nothing when neither serves.
std::optional<LocalRealm> open_pack_without_extracting(const std::filesystem::path& pack);

// The parsed figures manifest when the manifest's `figures` flag is set and the archive
// holds one; nothing otherwise.
std::optional<vk::json::Json> figures_manifest_of(const PackManifest& manifest, const ZipArchive& archive);

// Without a work directory (none or an empty one), the pack opens without extracting
// when it can (open_pack_without_extracting). Otherwise every shard is extracted into
// `work_dir`, or into a fresh private "vkn_…" directory under the temporary folder when
// none is given (removed again when the opening fails; the realm's close() removes it
// after a success), and the realm is built over the files. Shard ids, their number
// (MAX_SHARDS), each member's compression ratio and the free space for the members'
// declared sizes are checked before anything is written.
LocalRealm open_pack(const std::filesystem::path& pack, const std::optional<std::filesystem::path>& work_dir = {});

}  // namespace vk::realm
