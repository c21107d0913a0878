// A library: several opened packs searched and recalled as one collection, each answer
// carrying the pack it came from.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vk/json.h"
#include "vk/realm/best_tuning.h"
#include "vk/realm/local_realm.h"
#include "vk/realm/records.h"
#include "vk/shard/recall_hit.h"

namespace vk::realm {

// A passage and the pack (its index in the library) it comes from.
struct LibraryPassage {
  size_t pack = 0;
  Passage passage;
};

// A recall hit and the pack it comes from.
struct LibraryHit {
  size_t pack = 0;
  vk::shard::RecallHit hit;
};

// A realm shared by whoever holds it (libraries, a window's list of packs), closed
// (its work directory removed) when the last holder lets go.
std::shared_ptr<const LocalRealm> shared_realm(LocalRealm&& realm);

// Immutable after construction, like its realms: any number of threads may search it.
// Libraries may share realms: a library without one of the packs of another is made
// from the other's packs, and a realm closes when no library (or other holder) keeps it.
class LocalLibrary {
 public:
  struct Pack {
    std::string name;  // how answers name the pack: its file name without ".vkn"
    std::shared_ptr<const LocalRealm> realm;
  };

  explicit LocalLibrary(std::vector<Pack> packs);
  // Opens the packs in this order (each in place when it can be); on a failure the
  // packs already opened are closed and the error propagates.
  static LocalLibrary open(const std::vector<std::filesystem::path>& packs);

  size_t size() const { return packs_.size(); }
  const std::vector<Pack>& packs() const { return packs_; }
  const std::string& pack_name(size_t i) const { return packs_.at(i).name; }
  const LocalRealm& realm(size_t i) const { return *packs_.at(i).realm; }

  // Each pack's hits in library order, at most max_hits in all.
  std::vector<LibraryHit> recall(const std::string& phrase, int max_hits = 5) const;

  // The keyword search of every pack, merged by score; equal scores keep library order,
  // then each pack's own order. A one-pack library answers exactly as its realm.
  std::vector<LibraryPassage> search(const std::string& question, int k = 5, int snippet_chars = 600,
                                     int scan_cap = 4000) const;

  // Best passages over all packs at once: word frequencies and document lengths are the
  // library's, so a passage ranks the same whichever pack holds it.
  std::vector<LibraryPassage> best_passages(const std::string& question, int k = 5, int snippet_chars = 600,
                                            const BestTuning& tuning = {}) const;

  // The search of the chosen ranking, with every other parameter at its default.
  std::vector<LibraryPassage> search(const std::string& question, int k, Ranking ranking) const;

 private:
  std::vector<Pack> packs_;
  // Set once every pack's stem indexes are made (copies of the library share it).
  std::shared_ptr<std::once_flag> stem_indexes_made_ = std::make_shared<std::once_flag>();
};

// The packs of a folder: every regular file ending in ".vkn", by name. Throws
// vk::FileError when the folder cannot be read, vk::InvalidArgument when it holds none.
std::vector<std::filesystem::path> packs_in_folder(const std::filesystem::path& folder);

// The name a library gives a pack file: its file name without the ".vkn" extension.
std::string pack_display_name(const std::filesystem::path& pack);

// {"pack": name, "passage": {"doc", "score", "snippet"}}.
vk::json::Json to_json(const LibraryPassage& passage, const LocalLibrary& library);
// {"pack": name, "hit": {"doc", "before", "match", "after"}}.
vk::json::Json to_json(const LibraryHit& hit, const LocalLibrary& library);

}  // namespace vk::realm
