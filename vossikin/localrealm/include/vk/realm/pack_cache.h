// A persistent cache of extracted shards for packs of the compressed layout: the first
// opening of a pack extracts its shard arrays (and writes each shard's lexicon) into
// the cache; every later opening maps those files in place, as for a mapped pack.
//
// The cache is off unless VELDMORAN_PACK_CACHE_MB gives its bound in megabytes (a
// positive integer). It lives in $XDG_CACHE_HOME/veldmoran-kestrabel/packs, else
// ~/.cache/veldmoran-kestrabel/packs. An entry is named by the pack's identity: a SHA-256
// of its size, its modification time and its ZIP central directory (which holds every
// member's CRC-32 and size), so an entry is used only for the very pack it was made
// from; an entry is complete once its key file is written, and the entries used least
// recently are removed when the cache outgrows its bound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "vk/realm/local_realm.h"

namespace vk::realm {

class PackCache {
 public:
  PackCache(std::filesystem::path root, uint64_t max_bytes) : root_(std::move(root)), max_bytes_(max_bytes) {}

  // The cache VELDMORAN_PACK_CACHE_MB asks for, or nothing when it is off (unset, empty
  // or 0). vk::InvalidArgument for a value that is no number.
  static std::optional<PackCache> from_environment();

  const std::filesystem::path& root() const { return root_; }

  // The pack's identity, the name of its entry. Throws like the archive reader.
  static std::string key_of(const std::filesystem::path& pack);

  // The realm of the pack over its cached shards, filling the entry first when there is
  // none. Nothing when the cache cannot serve (it cannot be written, say): the caller
  // then extracts as without a cache. Errors of the pack itself propagate.
  std::optional<LocalRealm> open(const std::filesystem::path& pack) const;

 private:
  void fill(const std::filesystem::path& pack, const std::filesystem::path& entry, const std::string& key) const;
  void evict_beyond_bound(const std::filesystem::path& keep) const;

  std::filesystem::path root_;
  uint64_t max_bytes_;
};

}  // namespace vk::realm
