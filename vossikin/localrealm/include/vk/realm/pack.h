// Pack archives (.vkn): a ZIP holding manifest.json, each shard's four files under
// "shards/{id}/", and optionally figures_manifest.json with "figures/{fid}.tsk" members.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vk/json.h"
#include "vk/realm/local_realm.h"

namespace vk::realm {

// The files of one shard, in the order in which open_pack extracts them.
inline constexpr const auto& SHARD_FILES = vk::shard::SHARD_FILES;

inline constexpr const char* MANIFEST_MEMBER = "manifest.json";
inline constexpr const char* FIGURES_MANIFEST_MEMBER = "figures_manifest.json";

// "shards/{id}/{file}".
std::string shard_member_name(const std::string& shard_id, const std::string& file);

// Parses a manifest's bytes (UTF-8, UTF-16 or UTF-32, optional byte-order mark); throws
// vk::JsonDecodeError naming `member` when it is no JSON, vk::Error when it is no object.
PackManifest parse_manifest_bytes(std::string_view bytes, const std::string& member);

// Opens the archive, parses its manifest.json and closes it; nothing else is read.
PackManifest read_manifest(const std::filesystem::path& pack);

// Extracts every shard of the pack into `work_dir` (a fresh private "vkn_…" directory
// under the temporary folder when none or an empty one is given) and returns the realm
// over them. Shard ids are checked before anything is written.
LocalRealm open_pack(const std::filesystem::path& pack, const std::optional<std::filesystem::path>& work_dir = {});

// open_pack into a fresh private "vkn_…" directory that is removed again when the opening
// fails; the manifest's shard ids are checked before the directory is made. The caller
// closes the realm (removing the directory) when done.
LocalRealm open_pack_cleanly(const std::filesystem::path& pack);

}  // namespace vk::realm
