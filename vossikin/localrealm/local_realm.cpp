/*
 * Answers questions over a list of token shards as if they were one collection, whether loaded
 * from a directory or read in place from a mapped pack file. Both constructors check the manifest,
 * then compute the totals, the name and the figure index once. Recall and both kinds of search run
 * inside `checked`, which tests the mappings before and after the work. Recall takes hits in shard
 * order and keyword search breaks ties by it, even when several threads do the crediting. The stem
 * index behind the best ranking is built on first use and then kept.
 */
#include "vk/realm/local_realm.h"

#include <algorithm>
#include <mutex>

#include "best/best_search.h"
#include "best/shard_terms.h"
#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/mapped_file.h"
#include "vk/parallel.h"
#include "vk/text.h"

namespace vk::realm {

namespace stdfs = std::filesystem;
using vk::json::Json;
using vk::shard::ShardDecoder;

// Null, false, zero and empty strings, lists or objects count as unset. Content is not
// interpreted: the number 0 is unset, but the string "0" is set because it is not empty.
bool json_flag_is_set(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// Returns the ids in manifest order, which becomes the shard order. The first bad entry throws; an
// empty list is accepted and gives a realm without shards.
std::vector<std::string> manifest_shard_ids(const PackManifest& manifest) {
  if (!manifest.is_object()) throw Error("manifest.json: not a JSON object");
  auto shards = manifest.find("shards");
  if (shards == manifest.end()) throw KeyMissing("shards", "manifest.json: no `shards` list");
  if (!shards->is_array()) throw Error("manifest.json: `shards` is not a list");
  std::vector<std::string> ids;
  ids.reserve(shards->size());
  for (size_t i = 0; i < shards->size(); ++i) {
    const Json& entry = (*shards)[i];
    const std::string where = "manifest.json: shard entry " + std::to_string(i);
    if (!entry.is_object() || !entry.contains("id")) throw KeyMissing("id", where + " has no `id`");
    const Json& id = entry["id"];
    if (!id.is_string()) throw Error(where + ": `id` is not a string");
    const std::string& text = id.get_ref<const std::string&>();
    // The id is appended to the realm's directory to find the shard, so `..` or `a/b` would lead
    // to a different place than a direct child.
    if (!vk::fs::is_single_path_component(text)) {
      throw InvalidArgument(where + ": shard id " + vk::text::quoted(text) + " is not a single path component");
    }
    ids.push_back(text);
  }
  return ids;
}

namespace {

// Loads the shard directories on a few threads; the first failure in manifest order
// propagates, as a load in order would have reported it.
std::vector<ShardDecoder> load_shards(const std::vector<stdfs::path>& dirs) {
  // Each worker fills only the slot of its own index, so the order stays that of `dirs` whichever
  // load finishes first.
  std::vector<std::optional<ShardDecoder>> loaded(dirs.size());
  vk::parallel_for(dirs.size(), 8, [&](size_t i) { loaded[i].emplace(dirs[i]); });
  std::vector<ShardDecoder> shards;
  shards.reserve(dirs.size());
  // A failed load has already thrown out of parallel_for, so each slot holds a decoder here.
  for (auto& shard : loaded) shards.push_back(std::move(*shard));
  return shards;
}

// figures_for returns a reference, so its empty answer needs an object that outlives the call.
const std::vector<std::string>& no_figures() {
  static const std::vector<std::string> empty;
  return empty;
}

}  // namespace

LocalRealm::LocalRealm(stdfs::path dir, PackManifest manifest, std::optional<stdfs::path> pack_path,
                       std::optional<Json> figures_manifest)
    : dir_(std::move(dir)),
      manifest_(std::move(manifest)),
      pack_path_(std::move(pack_path)),
      fig_(figures_manifest && figures_manifest->is_object() ? std::move(*figures_manifest) : Json::object()),
      terms_(std::make_shared<best::RealmTerms>()) {
  std::vector<stdfs::path> dirs;
  // Reads the member, since the parameter has been moved from. The ids are checked as a whole
  // before the first shard is opened.
  for (const std::string& id : manifest_shard_ids(manifest_)) dirs.push_back(dir_ / id);
  shards_ = load_shards(dirs);
  index_figures_and_sums();
}

// Takes shards that are already decoded. `dir_` stays empty, which keeps close() from deleting
// anything, and the shared mappings keep the mapped files alive as long as the realm.
LocalRealm::LocalRealm(std::vector<ShardDecoder> shards, PackManifest manifest, stdfs::path pack_path,
                       std::optional<Json> figures_manifest,
                       std::vector<std::shared_ptr<const vk::MappedFile>> mappings)
    : manifest_(std::move(manifest)),
      shards_(std::move(shards)),
      pack_path_(std::move(pack_path)),
      fig_(figures_manifest && figures_manifest->is_object() ? std::move(*figures_manifest) : Json::object()),
      terms_(std::make_shared<best::RealmTerms>()),
      mappings_(std::move(mappings)) {
  manifest_shard_ids(manifest_);  // the same checks as for extracted shards
  index_figures_and_sums();
}

// Adds to the running totals, so it may run only once per realm, after `shards_` is filled.
void LocalRealm::index_figures_and_sums() {
  for (const ShardDecoder& shard : shards_) {
    papers_ += shard.papers();
    tokens_ += shard.total();
  }

  // Presence decides, not the value: `"name": null` gives a null name and does not fall back to
  // `realm`.
  if (auto it = manifest_.find("name"); it != manifest_.end()) {
    name_ = *it;
  } else if (auto realm = manifest_.find("realm"); realm != manifest_.end()) {
    name_ = *realm;
  }

  if (auto articles = fig_.find("articles"); articles != fig_.end() && articles->is_object()) {
    for (const auto& [title, ids] : articles->items()) {
      // Titles that agree up to the cut share one list, and their ids are appended to it. A title
      // whose value is not a list still gets an entry, which reads the same as an absent one.
      std::vector<std::string>& list = fig_by_label_[vk::text::first_code_points(title, FIGURE_KEY_CODE_POINTS)];
      if (!ids.is_array()) continue;
      for (const Json& id : ids) {
        if (id.is_string()) list.push_back(id.get<std::string>());
      }
    }
  }
}

void LocalRealm::check_source() const {
  for (const auto& mapping : mappings_) mapping->check_unchanged();
}

// One operation over the realm between two checks of a pack file read in place: one
// that starts after the file changed touches nothing, and one that a truncation raced
// (reading zeros where the file was cut) fails rather than answers.
template <class Operation>
auto LocalRealm::checked(Operation&& operation) const {
  check_source();
  // The result is held back until the second check has passed. If the operation itself throws,
  // that exception goes out and the second check is skipped.
  auto result = operation();
  check_source();
  return result;
}

std::vector<vk::shard::RecallHit> LocalRealm::recall(const std::string& phrase, int max_hits) const {
  if (max_hits < 1) throw InvalidArgument("recall: max_hits must be at least 1");
  return checked([&] {
    std::vector<vk::shard::RecallHit> hits;
    for (const ShardDecoder& shard : shards_) {
      // Asking for only the hits still missing gives the same first hits as asking for
      // max_hits and cutting.
      const int64_t missing = max_hits - static_cast<int64_t>(hits.size());
      for (auto& hit : shard.recall(phrase, 16, missing)) {
        hits.push_back(std::move(hit));
        // Leaving here keeps `missing` at 1 or more for the next shard. With max_hits 5 and three
        // hits per shard, the second shard is asked for 2 and the third is not touched.
        if (static_cast<int64_t>(hits.size()) >= max_hits) return hits;
      }
    }
    return hits;
  });
}

// Tokens keep their spelling and repetitions, because matching is case-sensitive and a repeated
// word counts again in the score.
std::vector<std::string> LocalRealm::_content_tokens(std::string_view question) {
  std::vector<std::string> out;
  const std::string normalised = vk::text::norm(question);
  for (std::string_view token : vk::text::tok(normalised)) {
    const std::u32string cps = vk::text::to_utf32(token);
    if (vk::text::is_space(cps.front())) continue;
    const std::string lower = vk::text::to_lower(token);
    // Comes before the length rule, which would let the capital "A" through as an all-upper token
    // although "a" is a stop word.
    if (std::find(STOP.begin(), STOP.end(), lower) != STOP.end()) continue;
    // Length is counted in code points, not bytes. "US" stays as upper case, while "ox" and "42"
    // are dropped.
    if (cps.size() < 3 && !vk::text::is_all_upper(token)) continue;
    out.emplace_back(token);
  }
  return out;
}

std::vector<Passage> LocalRealm::search(const std::string& question, int k, int snippet_chars, int scan_cap) const {
  if (k <= 0) return {};
  const std::vector<std::string> toks = _content_tokens(question);
  // Returns before the source check, so a question without content words gives an empty list even
  // if the pack file has changed.
  if (toks.empty() || scan_cap <= 0) return {};
  return checked([&] { return keyword_search(toks, k, snippet_chars, scan_cap); });
}

// Credits documents per shard, ranks the joined candidates and decodes text only for the winners.
// `k` and `scan_cap` must be positive, as search() ensures: both are cast to unsigned, where a
// negative value would become huge.
std::vector<Passage> LocalRealm::keyword_search(const std::vector<std::string>& toks, int k, int snippet_chars,
                                                int scan_cap) const {
  // Shards are independent: large searches credit several shards at once and join their
  // candidates in shard order, as one pass would.
  std::vector<std::vector<uint32_t>> ids(shards_.size());
  size_t postings = 0;
  std::vector<size_t> busy;
  for (size_t s = 0; s < shards_.size(); ++s) {
    for (const std::string& t : toks) {
      if (auto id = shards_[s].lookup(t)) {
        // A token repeated in the question puts its id in twice, which is how it comes to count
        // twice.
        ids[s].push_back(*id);
        postings += std::min<size_t>(shards_[s].posting_count(*id), static_cast<size_t>(scan_cap));
      }
    }
    if (!ids[s].empty()) busy.push_back(s);
  }
  std::vector<std::vector<vk::shard::DocumentCredit>> credits(busy.size());
  constexpr size_t kPostingsWorthAThread = 20000;
  // 50,000 capped postings allow two threads; fewer than 20,000 stay on one.
  vk::parallel_for(busy.size(), std::max<size_t>(1, postings / kPostingsWorthAThread),
                   [&](size_t i) { credits[i] = shards_[busy[i]].credit_documents(ids[busy[i]], scan_cap); });
  struct Candidate {
    size_t shard;
    size_t doc;
    int64_t count;
  };
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < busy.size(); ++i) {
    for (const auto& c : credits[i]) candidates.push_back(Candidate{busy[i], c.doc, c.count});
  }

  // A stable sort by descending count, of which only the first k are needed.
  std::vector<size_t> order(candidates.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const size_t keep = std::min<size_t>(static_cast<size_t>(k), order.size());
  // partial_sort is not stable, so equal counts are settled by candidate index. Counts 2, 1, 2
  // with k = 2 keep candidates 0 and 2, in that order.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    [&](size_t a, size_t b) {
                      if (candidates[a].count != candidates[b].count) return candidates[a].count > candidates[b].count;
                      return a < b;
                    });

  std::vector<Passage> passages;
  passages.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    const Candidate& c = candidates[order[i]];
    const ShardDecoder& shard = shards_[c.shard];
    const vk::shard::DocRange doc = shard.document(c.doc);
    // The limit is added to a token position, so it counts tokens, with white space among them. A
    // negative limit gives an empty snippet.
    const int64_t end = std::min<int64_t>(doc.end, doc.start + std::max(snippet_chars, 0));
    const std::string text = shard.decode(doc.start, end);
    passages.push_back(Passage{std::string(doc.label), c.count, std::string(vk::text::strip(text))});
  }
  return passages;
}

namespace best {
// The stem index of every shard, made once by whichever search needs it first.
struct RealmTerms {
  // A once_flag can be neither copied nor moved, so it lives behind the realm's shared pointer
  // rather than in the realm.
  std::once_flag once;
  std::vector<ShardTerms> shards;
};
}  // namespace best

const std::vector<best::ShardTerms>& LocalRealm::shard_terms() const {
  best::RealmTerms& terms = *terms_;
  std::call_once(terms.once, [&] {
    // Built aside and moved in at the end: if a build throws, call_once leaves the flag unset,
    // `terms.shards` is still empty and the next search tries again.
    std::vector<best::ShardTerms> built(shards_.size());
    vk::parallel_for(shards_.size(), 0, [&](size_t s) { built[s] = best::ShardTerms::build(shards_[s]); });
    terms.shards = std::move(built);
  });
  return terms.shards;
}

std::vector<Passage> LocalRealm::best_passages(const std::string& question, int k, int snippet_chars,
                                               const BestTuning& tuning) const {
  if (k <= 0) return {};
  return checked([&] {
    // Fetched inside `checked` because the first call reads the shards to build the index.
    const std::vector<best::ShardTerms>& terms = shard_terms();
    std::vector<best::ShardRef> collection;
    for (size_t s = 0; s < shards_.size(); ++s) collection.push_back({&shards_[s], &terms[s]});
    std::vector<Passage> passages;
    for (auto& ranked : best::rank(collection, question, k, snippet_chars, tuning))
      passages.push_back(std::move(ranked.passage));
    return passages;
  });
}

std::vector<Passage> LocalRealm::search(const std::string& question, int k, Ranking ranking) const {
  return ranking == Ranking::best ? best_passages(question, k) : search(question, k);
}

RealmStats LocalRealm::stats() const {
  RealmStats s;
  if (auto realm = manifest_.find("realm"); realm != manifest_.end()) s.realm = *realm;
  s.name = name_;
  s.shards = static_cast<int64_t>(shards_.size());
  s.papers = papers_;
  s.tokens = tokens_;
  return s;
}

bool LocalRealm::has_figures() const {
  auto figures = fig_.find("figures");
  return figures != fig_.end() && json_flag_is_set(*figures);
}

const std::vector<std::string>& LocalRealm::figures_for(const std::optional<std::string>& label) const {
  const std::string& text = label ? *label : std::string();
  // Text that is not valid UTF-8 has no figures; it is turned away before the cut by code points.
  if (!vk::text::is_valid_utf8(text)) return no_figures();
  // Cut exactly as the index keys were; a longer label would otherwise miss its entry.
  auto it = fig_by_label_.find(vk::text::first_code_points(text, FIGURE_KEY_CODE_POINTS));
  return it == fig_by_label_.end() ? no_figures() : it->second;
}

void LocalRealm::close() noexcept {
  if (!dir_.empty()) vk::fs::remove_tree_quietly(dir_);
}

}  // namespace vk::realm
