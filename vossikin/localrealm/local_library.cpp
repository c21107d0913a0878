/*
 * Answers questions over several realms by asking each or ranking their shards together, tagging
 * every result with its pack's index. Recall and keyword search delegate to the realms and combine
 * their answers, while best passages pools all shards into one ranking. The order of the packs
 * fixes those indexes and breaks ties in the keyword merge.
 */
#include "vk/realm/local_library.h"

#include <algorithm>

#include "best/best_search.h"
#include "vk/errors.h"
#include "vk/parallel.h"
#include "vk/realm/pack.h"

namespace vk::realm {

namespace stdfs = std::filesystem;

// The deleter closes the realm before deleting it. The const_cast is valid because the object
// itself is created non-const.
std::shared_ptr<const LocalRealm> shared_realm(LocalRealm&& realm) {
  return std::shared_ptr<const LocalRealm>(new LocalRealm(std::move(realm)), [](const LocalRealm* r) {
    const_cast<LocalRealm*>(r)->close();  // no holder is left to race with
    delete r;
  });
}

// Refusing null realms here lets every other method dereference them unchecked.
LocalLibrary::LocalLibrary(std::vector<Pack> packs) : packs_(std::move(packs)) {
  for (const Pack& pack : packs_) {
    if (!pack.realm) throw InvalidArgument("library: pack " + pack.name + " has no realm");
  }
}

LocalLibrary LocalLibrary::open(const std::vector<stdfs::path>& paths) {
  std::vector<Pack> packs;  // on a failure, the realms opened so far close as they go
  for (const stdfs::path& path : paths) packs.push_back(Pack{pack_display_name(path), shared_realm(open_pack(path))});
  return LocalLibrary(std::move(packs));
}

std::vector<LibraryHit> LocalLibrary::recall(const std::string& phrase, int max_hits) const {
  if (max_hits < 1) throw InvalidArgument("recall: max_hits must be at least 1");
  std::vector<LibraryHit> hits;
  // Each pack is asked only for what is still wanted: with max_hits 5 and 3 hits from the first
  // pack, the second is asked for 2. The loop stops before a request could reach 0.
  for (size_t p = 0; p < packs_.size() && static_cast<int>(hits.size()) < max_hits; ++p) {
    for (auto& hit : packs_[p].realm->recall(phrase, max_hits - static_cast<int>(hits.size()))) {
      hits.push_back(LibraryHit{p, std::move(hit)});
    }
  }
  return hits;
}

std::vector<LibraryPassage> LocalLibrary::search(const std::string& question, int k, int snippet_chars,
                                                 int scan_cap) const {
  // Each pack's best k, in its own order, are all the merge can need.
  std::vector<LibraryPassage> all;
  for (size_t p = 0; p < packs_.size(); ++p) {
    for (auto& passage : packs_[p].realm->search(question, k, snippet_chars, scan_cap)) {
      all.push_back(LibraryPassage{p, std::move(passage)});
    }
  }
  // Stability keeps library order among equal scores: with k = 3, scores 3, 1 from pack 0 and 3, 2
  // from pack 1 give 3 (pack 0), 3 (pack 1), 2 (pack 1).
  std::stable_sort(all.begin(), all.end(),
                   [](const LibraryPassage& a, const LibraryPassage& b) { return a.passage.score > b.passage.score; });
  // A negative k is raised to 0 before the cast, which would otherwise turn it into a huge size.
  if (all.size() > static_cast<size_t>(std::max(k, 0))) all.resize(static_cast<size_t>(std::max(k, 0)));
  return all;
}

std::vector<LibraryPassage> LocalLibrary::best_passages(const std::string& question, int k, int snippet_chars,
                                                        const BestTuning& tuning) const {
  if (k <= 0) return {};
  for (const Pack& pack : packs_) pack.realm->check_source();
  // Each realm makes its shards' stem indexes on threads of its own; made one realm after
  // another, a library of many one-shard packs would make them one at a time. Once made,
  // no search starts threads for them again.
  if (stem_indexes_made_)  // null only in a library moved from, which holds no packs
    std::call_once(*stem_indexes_made_,
                   [&] { vk::parallel_for(packs_.size(), 0, [&](size_t p) { packs_[p].realm->shard_terms(); }); });
  std::vector<best::ShardRef> collection;
  // Runs parallel to `collection`, because the ranking names a shard by its position there. Packs
  // of 2 and 1 shards give {0, 0, 1}, so shard 2 belongs to pack 1.
  std::vector<size_t> pack_of_shard;
  for (size_t p = 0; p < packs_.size(); ++p) {
    const LocalRealm& realm = *packs_[p].realm;
    const std::vector<best::ShardTerms>& terms = realm.shard_terms();
    for (size_t s = 0; s < realm.shards().size(); ++s) {
      collection.push_back({&realm.shards()[s], &terms[s]});
      pack_of_shard.push_back(p);
    }
  }
  std::vector<LibraryPassage> out;
  for (auto& ranked : best::rank(collection, question, k, snippet_chars, tuning)) {
    out.push_back(LibraryPassage{pack_of_shard[ranked.shard], std::move(ranked.passage)});
  }
  // Checked again because a file read in place may have changed during the ranking; the throw then
  // discards the results.
  for (const Pack& pack : packs_) pack.realm->check_source();
  return out;
}

std::vector<LibraryPassage> LocalLibrary::search(const std::string& question, int k, Ranking ranking) const {
  return ranking == Ranking::best ? best_passages(question, k) : search(question, k);
}

std::vector<stdfs::path> packs_in_folder(const stdfs::path& folder) {
  std::vector<stdfs::path> packs;
  std::error_code ec;
  // A failure to open or advance ends the loop and is thrown below, so a partial listing is never
  // returned.
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".vkn" && it->is_regular_file(ec)) packs.push_back(it->path());
  }
  if (ec) throw FileError(folder.string() + ": " + ec.message());
  if (packs.empty()) throw InvalidArgument(folder.string() + ": holds no pack (no file ending in .vkn)");
  // Directory iteration has no specified order; sorting makes the pack order repeatable.
  std::sort(packs.begin(), packs.end());
  return packs;
}

// Only the last extension goes: "a.b.vkn" becomes "a.b", while "a.zip" stays whole.
std::string pack_display_name(const stdfs::path& pack) {
  const stdfs::path name = pack.filename();
  return name.extension() == ".vkn" ? name.stem().string() : name.string();
}

// The index means something only in the library that gave the answer; one out of range there
// throws from pack_name.
vk::json::Json to_json(const LibraryPassage& passage, const LocalLibrary& library) {
  vk::json::Json out = vk::json::Json::object();
  out["pack"] = library.pack_name(passage.pack);
  out["passage"] = to_json(passage.passage);
  return out;
}

vk::json::Json to_json(const LibraryHit& hit, const LocalLibrary& library) {
  vk::json::Json out = vk::json::Json::object();
  out["pack"] = library.pack_name(hit.pack);
  out["hit"] = vk::shard::to_json(hit.hit);
  return out;
}

}  // namespace vk::realm
