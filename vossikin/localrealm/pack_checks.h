// The checks every way of opening a pack makes of what the archive declares, before it
// reads or writes: manifests bounded, members refused that compress past the ratio of
// real shards, the room for extracted files, the number of shards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vk/realm/pack.h"
#include "vk/realm/zip_archive.h"

namespace vk::realm::detail {

void check_ratio(const ZipArchive& archive, const std::string& member);
PackManifest read_manifest_member(const ZipArchive& archive, const std::string& member);
void check_room(const ZipArchive& archive, const std::vector<std::string>& ids, const std::filesystem::path& dir);
// The manifest's shard ids (manifest_shard_ids), at most MAX_SHARDS of them.
std::vector<std::string> checked_shard_ids(const std::filesystem::path& pack, const PackManifest& manifest);

}  // namespace vk::realm::detail
