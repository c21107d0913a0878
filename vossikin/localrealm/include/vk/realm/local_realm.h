// A realm: the shards of one opened pack, searched and recalled as one collection.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vk/json.h"
#include "vk/realm/best_tuning.h"
#include "vk/realm/records.h"
#include "vk/shard/recall_hit.h"
#include "vk/shard/shard_decoder.h"

namespace vk {
class MappedFile;
}

namespace vk::realm {

class LocalLibrary;

namespace best {
struct RealmTerms;
struct ShardTerms;
}  // namespace best

// The parsed manifest.json of a pack: a JSON object, key order kept.
using PackManifest = vk::json::Json;

// Words a question's content tokens never include (compared after lower-casing).
inline constexpr std::array<std::string_view, 33> STOP = {
    "the",  "of",   "a",    "and",   "to",  "in",  "is",  "for",  "on",    "with",  "that",
    "this", "by",   "as",   "are",   "be",  "or",  "an",  "at",   "it",    "from",  "which",
    "was",  "were", "will", "shall", "may", "not", "any", "such", "other", "under", "section"};

// Whether a JSON value read as a flag is set: true, a non-zero number, or a non-empty
// string, array or object.
bool json_flag_is_set(const vk::json::Json& value);

// The `id` of every entry of manifest["shards"], in order. Throws vk::KeyMissing for a
// manifest without `shards` or an entry without `id`, vk::InvalidArgument for an id that
// is not a single path component, vk::Error for values of the wrong type.
std::vector<std::string> manifest_shard_ids(const PackManifest& manifest);

// Figures index labels and figures-manifest titles by this many leading code points.
inline constexpr size_t FIGURE_KEY_CODE_POINTS = 90;

// Immutable after construction: any number of threads may recall, search and read
// figures at once. close() is the one exception and must not race with them.
// The largest image a pack figure may decode to. A figure is a picture for a viewer;
// 64 MiB already holds a 100-megapixel photograph as JPEG, and up to 12 figures are
// decoded per click, so one crafted figure cannot fill the temporary folder or memory.
inline constexpr uint64_t MAX_FIGURE_BYTES = 64u << 20;

class LocalRealm {
 public:
  // Loads one shard decoder per entry of manifest["shards"] (directory dir / id), in
  // order. Throws vk::Error for a manifest without `shards`, an entry without a string
  // `id`, or an id that is not a single path component; shard load errors propagate.
  LocalRealm(std::filesystem::path dir, PackManifest manifest,
             std::optional<std::filesystem::path> pack_path = std::nullopt,
             std::optional<vk::json::Json> figures_manifest = std::nullopt);

  // A realm over shards already loaded, read in place from `mappings` (the pack file, or
  // the cached files of a compressed pack, mapped read-only): no work directory. Every
  // recall and search first and last checks that those files are unchanged, and fails
  // with vk::FileError when one is not.
  LocalRealm(std::vector<vk::shard::ShardDecoder> shards, PackManifest manifest, std::filesystem::path pack_path,
             std::optional<vk::json::Json> figures_manifest,
             std::vector<std::shared_ptr<const vk::MappedFile>> mappings);

  LocalRealm(LocalRealm&&) noexcept = default;
  LocalRealm& operator=(LocalRealm&&) noexcept = default;
  LocalRealm(const LocalRealm&) = delete;
  LocalRealm& operator=(const LocalRealm&) = delete;

  // Verbatim occurrences across shards in realm order, at most max_hits in all.
  std::vector<vk::shard::RecallHit> recall(const std::string& phrase, int max_hits = 5) const;

  // Documents ranked by how many of the question's content tokens they hold, best first.
  std::vector<Passage> search(const std::string& question, int k = 5, int snippet_chars = 600,
                              int scan_cap = 4000) const;

  // Best passages: documents ranked by relevance (rare words outweigh common ones,
  // lengths normalised, title matches boosted, close words rewarded; case-insensitive,
  // stemmed, stop words ignored), each with the window of at most `snippet_chars`
  // positions that answers. The stem index is built on the first call, once.
  std::vector<Passage> best_passages(const std::string& question, int k = 5, int snippet_chars = 600,
                                     const BestTuning& tuning = {}) const;

  // The search of the chosen ranking, with every other parameter at its default.
  std::vector<Passage> search(const std::string& question, int k, Ranking ranking) const;

  RealmStats stats() const;

  // Whether the figures manifest's `figures` value is present and non-empty.
  bool has_figures() const;

  // The figure ids of the document with this label (matched on its first 90 code
  // points); an absent label counts as the empty string.
  const std::vector<std::string>& figures_for(const std::optional<std::string>& label) const;

  // One figure decoded from the pack: (image bytes, extension), or nothing on any failure,
  // a figure that would decode to more than MAX_FIGURE_BYTES among them.
  std::optional<std::pair<std::string, std::string>> get_figure(const std::string& figure_id) const;
  // The same figure without the decoder's report lines on standard output, for callers
  // whose standard output is not a log (a server). Same results as get_figure.
  std::optional<std::pair<std::string, std::string>> get_figure_in_memory(const std::string& figure_id) const;

  // A figure decoded in memory, no file written, for callers that must say why they got
  // none (a server): `figure` as get_figure_in_memory gives it when the figure declares
  // at most `max_bytes` (never more than MAX_FIGURE_BYTES), else nothing and
  // `declared_bytes` set to what it declares.
  struct FigureInMemory {
    std::optional<std::pair<std::string, std::string>> figure;
    std::optional<uint64_t> declared_bytes;  // set only for a figure refused as too large
  };
  FigureInMemory decode_figure_in_memory(const std::string& figure_id, uint64_t max_bytes) const;

  // Removes the work directory, ignoring every error.
  void close() noexcept;

  // The question's content tokens: normalised, cut with TOK, without white space, stop
  // words, and short tokens that are not all upper case. Repetitions kept.
  static std::vector<std::string> _content_tokens(std::string_view question);

  // The work directory; empty for a realm read in place.
  const std::filesystem::path& dir() const { return dir_; }
  // Whether the shards are read in place from the pack file rather than extracted.
  bool in_place() const { return !mappings_.empty(); }
  const PackManifest& manifest() const { return manifest_; }
  // The manifest's `name` when present (null included), else its `realm`, else null.
  const vk::json::Json& name() const { return name_; }
  const std::vector<vk::shard::ShardDecoder>& shards() const { return shards_; }
  int64_t papers() const { return papers_; }
  int64_t tokens() const { return tokens_; }
  const std::optional<std::filesystem::path>& pack_path() const { return pack_path_; }
  // The figures manifest, or an empty object when there is none.
  const vk::json::Json& figures_manifest() const { return fig_; }

 private:
  friend class LocalLibrary;
  void index_figures_and_sums();
  // Throws when the pack file read in place changed since it was opened.
  void check_source() const;
  template <class Operation>
  auto checked(Operation&& operation) const;
  std::vector<Passage> keyword_search(const std::vector<std::string>& toks, int k, int snippet_chars,
                                      int scan_cap) const;
  // The stem index of every shard, built by the first call.
  const std::vector<best::ShardTerms>& shard_terms() const;

  std::filesystem::path dir_;
  PackManifest manifest_;
  vk::json::Json name_;
  std::vector<vk::shard::ShardDecoder> shards_;
  int64_t papers_ = 0;
  int64_t tokens_ = 0;
  std::optional<std::filesystem::path> pack_path_;
  vk::json::Json fig_;
  std::unordered_map<std::string, std::vector<std::string>> fig_by_label_;
  // Built by the first best-passages search; shared by moved-from copies' successors.
  std::shared_ptr<best::RealmTerms> terms_;
  std::vector<std::shared_ptr<const vk::MappedFile>> mappings_;  // none for extracted shards
};

}  // namespace vk::realm
