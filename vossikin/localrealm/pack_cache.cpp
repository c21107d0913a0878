/*
 * Keeps the shards of compressed packs extracted in a folder per pack, so that later openings can
 * map them. open() derives a key from the pack and looks for the entry of that name; if its key
 * file does not match, fill() extracts the pack under a temporary name and renames it into place,
 * and evict_beyond_bound() then removes the entries unused for longest. The modification time of
 * the key file serves as the time of last use, so open() sets it on each use. An empty result
 * tells the caller to extract as if there were no cache. The manifest and the figures still come
 * from the pack.
 */
#include "vk/realm/pack_cache.h"

#include "pack_checks.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>

#include "vk/crypto.h"
#include "vk/environment.h"
#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/mapped_file.h"
#include "vk/parallel.h"
#include "vk/realm/pack.h"
#include "vk/realm/zip_archive.h"
#include "vk/realm/zip_layout.h"
#include "vk/shard/lexicon.h"

namespace vk::realm {

namespace stdfs = std::filesystem;
using vk::json::Json;

namespace {

// Does two jobs: its text must equal the entry's name for the entry to be used, and its
// modification time orders the entries for removal.
constexpr const char* kCacheKeyFile = "key";
// The order matters: open() picks the files by index, with the lexicon at 3.
constexpr const char* kCachedFiles[] = {"seq.bin", "pos.bin", "offs.bin", vk::shard::LEXICON_FILE};

// Counts regular files at all depths, as the arrays lie one folder down. A folder that cannot be
// opened gives 0.
uint64_t cache_entry_bytes(const stdfs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

}  // namespace

// Unset, empty and 0 all mean no cache. A value that is not a number is an error, so a mistyped
// setting does not quietly turn the cache off.
std::optional<PackCache> PackCache::from_environment() {
  const char* value = std::getenv(vk::env::PACK_CACHE_MB);
  if (value == nullptr || *value == '\0') return std::nullopt;
  char* end = nullptr;
  const unsigned long long megabytes = std::strtoull(value, &end, 10);
  // strtoull stops at the first character it cannot use, so "64MB" leaves end at "M". It also
  // accepts "-1" and wraps it to a huge number, hence the test for the sign.
  if (*end != '\0' || value[0] == '-') {
    throw InvalidArgument(std::string(vk::env::PACK_CACHE_MB) + " must be a number of megabytes, not \"" + value +
                          "\"");
  }
  if (megabytes == 0) return std::nullopt;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // Only an absolute XDG_CACHE_HOME counts; a relative one would move the cache with the current
  // folder.
  const stdfs::path base = xdg != nullptr && *xdg == '/' ? stdfs::path(xdg) : vk::fs::home_dir() / ".cache";
  // The shift turns megabytes into bytes: 64 becomes 67,108,864.
  return PackCache(base / "veldmoran-kestrabel" / "packs", megabytes << 20);
}

// The key covers size, modification time and the zip directory, which lists the checksum of each
// member, so a changed pack gets another key without its contents being read through. A copy with
// the same bytes but another time gets a new key too. The hex digest can be used as a folder name.
std::string PackCache::key_of(const stdfs::path& pack) {
  const auto file = vk::MappedFile::open(pack);
  const auto modified = stdfs::last_write_time(pack).time_since_epoch().count();
  const std::string identity = std::to_string(file->bytes().size()) + "\n" + std::to_string(modified) + "\n" +
                               std::string(zip_central_directory(file->bytes(), pack.string()));
  return vk::crypto::to_hex(vk::crypto::sha256(identity));
}

void PackCache::fill(const stdfs::path& pack, const stdfs::path& entry, const std::string& key) const {
  // Written under a name of its own, then renamed into place: a reader never meets a
  // half-written entry, and two processes filling the same entry do not mix.
  std::random_device random;
  // Inside root_ so that the rename stays within one filesystem, where it happens in a single
  // step.
  const stdfs::path partial = root_ / (key + ".partial-" + std::to_string(random()));
  try {
    ZipArchive archive(pack);
    const std::vector<std::string> ids =
        detail::checked_shard_ids(pack, detail::read_manifest_member(archive, MANIFEST_MEMBER));
    detail::check_room(archive, ids, root_);  // checks each member's ratio too
    for (const std::string& id : ids) {
      stdfs::create_directories(partial / id);
      // meta.json is not kept: the lexicon made from it below takes its place when the entry is
      // mapped.
      for (const char* file : {"seq.bin", "pos.bin", "offs.bin"}) {
        archive.extract_to(shard_member_name(id, file), partial / id / file);
      }
      vk::fs::write_file(partial / id / vk::shard::LEXICON_FILE,
                         vk::shard::lexicon_for_meta(archive.read(shard_member_name(id, "meta.json"))));
    }
    // Written after all the shards, so a folder with a key file has its arrays as well.
    vk::fs::write_file(partial / kCacheKeyFile, key);
    std::error_code ec;
    stdfs::rename(partial, entry, ec);
    if (ec) vk::fs::remove_tree_quietly(partial);  // another process was first: its entry serves
  } catch (...) {
    // The error goes on to open(), which treats file errors as "no cache" and lets others through.
    vk::fs::remove_tree_quietly(partial);
    throw;
  }
}

void PackCache::evict_beyond_bound(const stdfs::path& keep) const {
  struct Entry {
    stdfs::path dir;
    stdfs::file_time_type used;
    uint64_t bytes;
  };
  std::vector<Entry> entries;
  uint64_t total = 0;
  std::error_code ec;
  for (stdfs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, because ec ends the loop: an entry without a key file should be
    // skipped, not stop the count.
    std::error_code e;
    const stdfs::file_time_type used = stdfs::last_write_time(it->path() / kCacheKeyFile, e);
    if (e) continue;  // partial or foreign: not ours to weigh
    entries.push_back({it->path(), used, cache_entry_bytes(it->path())});
    total += entries.back().bytes;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.used < b.used; });
  for (const Entry& e : entries) {
    if (total <= max_bytes_) break;
    // The entry just made is counted but not removed, so one larger than the bound stays alone.
    // With a bound of 100 and entries of 40, 50 and the new 60, the total goes from 150 to 110 to
    // 60.
    if (e.dir == keep) continue;
    vk::fs::remove_tree_quietly(e.dir);  // files still mapped elsewhere stay readable
    total -= e.bytes;
  }
}

std::optional<LocalRealm> PackCache::open(const stdfs::path& pack) const {
  const std::string key = key_of(pack);
  ZipArchive archive(pack);
  PackManifest manifest = detail::read_manifest_member(archive, MANIFEST_MEMBER);
  const std::vector<std::string> ids = detail::checked_shard_ids(pack, manifest);
  const stdfs::path entry = root_ / key;

  std::error_code ec;
  bool present = false;
  try {
    // A missing entry makes read_file throw and counts as not present, the same as a key that
    // differs.
    present = vk::fs::read_file(entry / kCacheKeyFile) == key;
  } catch (const vk::FileError&) {
  }
  if (!present) {
    // Cleared before filling because a rename does not replace a folder that still has files in
    // it.
    vk::fs::remove_tree_quietly(entry);  // a stale or damaged entry of that name
    try {
      stdfs::create_directories(root_);
      fill(pack, entry, key);
    } catch (const vk::FileError&) {
      return std::nullopt;  // no room or no right to write: open as without a cache
    } catch (const stdfs::filesystem_error&) {
      return std::nullopt;
    }
    // Needed only after a fill, since reusing an entry adds nothing to the total.
    evict_beyond_bound(entry);
  }
  // A failure is ignored through ec: it costs only the entry's place in the order of removal.
  stdfs::last_write_time(entry / kCacheKeyFile, stdfs::file_time_type::clock::now(), ec);  // used now

  std::vector<std::shared_ptr<const vk::MappedFile>> mappings;
  std::vector<vk::shard::ShardInPlace> places(ids.size());
  try {
    for (size_t i = 0; i < ids.size(); ++i) {
      std::shared_ptr<const vk::MappedFile> files[4];
      for (size_t f = 0; f < 4; ++f) {
        files[f] = vk::MappedFile::open(entry / ids[i] / kCachedFiles[f]);
        // The arrays are read as 4-byte words and the lexicon needs a multiple of 8. The exception
        // goes no further than the catch below, which drops the entry.
        if (files[f]->bytes().size() % (f == 3 ? 8 : 4) != 0) throw vk::FileError(kCachedFiles[f]);
        mappings.push_back(files[f]);
      }
      auto words = [](const vk::MappedFile& m) {
        return std::span<const uint32_t>(reinterpret_cast<const uint32_t*>(m.bytes().data()), m.bytes().size() / 4);
      };
      vk::shard::ShardInPlace& shard = places[i];
      shard.name = entry / ids[i];
      shard.seq = words(*files[0]);
      shard.pos = words(*files[1]);
      shard.offs = words(*files[2]);
      shard.lexicon = files[3]->bytes();
      // Holds all four mappings of the shard together, since its spans and its lexicon point into
      // them.
      shard.keeper = std::make_shared<std::vector<std::shared_ptr<const vk::MappedFile>>>(files, files + 4);
    }
  } catch (const vk::FileError&) {
    vk::fs::remove_tree_quietly(entry);  // damaged (evicted under us, say): made anew next time
    return std::nullopt;
  }
  std::vector<std::optional<vk::shard::ShardDecoder>> loaded(ids.size());
  vk::parallel_for(ids.size(), 8, [&](size_t i) { loaded[i].emplace(places[i]); });
  std::vector<vk::shard::ShardDecoder> shards;
  for (auto& shard : loaded) shards.push_back(std::move(*shard));

  // The reason the archive stays open this long: the cache entry holds shard files only.
  std::optional<Json> figures = figures_manifest_of(manifest, archive);
  return LocalRealm(std::move(shards), std::move(manifest), pack, std::move(figures), std::move(mappings));
}

}  // namespace vk::realm
