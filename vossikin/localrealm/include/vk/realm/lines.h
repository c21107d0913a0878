// The readable one-line forms of a pack's records, as the window and the vossikin tool
// show them. Cuts count code points.
#pragma once

#include <string>
#include <string_view>

#include "vk/realm/local_realm.h"
#include "vk/realm/pack.h"
#include "vk/realm/records.h"
#include "vk/shard/recall_hit.h"

namespace vk::realm {

// "pack: {name} · {papers} docs · {n} shards"; the name is empty when absent or null.
// Throws vk::Error when `papers` is missing or not an integer, or `shards` is no list.
std::string pack_summary_line(const PackManifest& manifest);

// "layout: mapped (shards read in place)" or "layout: compressed (shards extracted on
// opening)".
std::string layout_line(PackLayout layout);

// "{name}: {papers} docs / {tokens} tokens (offline)."; the name is empty when null.
std::string stats_line(const RealmStats& stats);

// "  · {doc, first 60}: {snippet, first 120}".
std::string passage_line(const Passage& passage);

// "  · [{doc, first 50}] …{before, last 20}[{match}]{after, first 20}…".
std::string recall_hit_line(const vk::shard::RecallHit& hit);

// A passage or recall line of a library, naming its pack after the lead:
// "  · {pack} · …" (a line without the lead is given back as it is).
std::string with_pack_name(const std::string& line, const std::string& pack);

}  // namespace vk::realm
