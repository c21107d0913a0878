/*
 * Turns manifests, statistics, passages and recall hits into single display lines. The functions
 * share no state and only build strings, so they can be called in any order. The one link between
 * them is the indented dot that opens passage and recall lines, which with_pack_name looks for to
 * insert a pack's name.
 */
#include "vk/realm/lines.h"

#include "vk/errors.h"
#include "vk/text.h"

namespace vk::realm {

namespace {

using vk::json::Json;

// A display name: strings as they are, nothing for null, other values in JSON form.
std::string shown_name(const Json& name) {
  if (name.is_null()) return {};
  if (name.is_string()) return name.get<std::string>();
  return vk::json::dump(name);
}

constexpr const char* kDot = "\u00b7";
constexpr const char* kEllipsis = "\u2026";

}  // namespace

// Only `papers` and `shards` are required, and `papers` is checked first, so a manifest lacking
// both reports `papers`. A name of another type does not fail: it is shown in its JSON form.
std::string pack_summary_line(const PackManifest& manifest) {
  if (!manifest.is_object()) throw Error("manifest.json: not a JSON object");
  auto name = manifest.find("name");
  auto papers = manifest.find("papers");
  if (papers == manifest.end()) throw KeyMissing("papers", "manifest.json: no `papers` count");
  if (!papers->is_number_integer()) throw Error("manifest.json: `papers` is not an integer");
  auto shards = manifest.find("shards");
  if (shards == manifest.end()) throw KeyMissing("shards", "manifest.json: no `shards` list");
  if (!shards->is_array()) throw Error("manifest.json: `shards` is not a list");
  return std::string("pack: ") + (name == manifest.end() ? std::string() : shown_name(*name)) + " " + kDot + " " +
         vk::text::with_commas(papers->get<long long>()) + " docs " + kDot + " " +
         vk::text::with_commas(static_cast<long long>(shards->size())) + " shards";
}

std::string layout_line(PackLayout layout) {
  return layout == PackLayout::mapped ? "layout: mapped (shards read in place)"
                                      : "layout: compressed (shards extracted on opening)";
}

std::string stats_line(const RealmStats& stats) {
  return shown_name(stats.name) + ": " + vk::text::with_commas(stats.papers) + " docs / " +
         vk::text::with_commas(stats.tokens) + " tokens (offline).";
}

std::string passage_line(const Passage& passage) {
  return std::string("  ") + kDot + " " + vk::text::first_code_points(passage.doc, 60) + ": " +
         vk::text::first_code_points(passage.snippet, 120);
}

// The match is shown whole; only its surroundings are cut, keeping the 20 code points nearest to
// it on each side. Both ellipses are written even when nothing was cut.
std::string recall_hit_line(const vk::shard::RecallHit& hit) {
  return std::string("  ") + kDot + " [" + vk::text::first_code_points(hit.doc, 50) + "] " + kEllipsis +
         vk::text::last_code_points(hit.before, 20) + "[" + hit.match + "]" +
         vk::text::first_code_points(hit.after, 20) + kEllipsis;
}

// The lead must stay identical to what passage_line and recall_hit_line write, or lines pass
// through unnamed. With pack "A", "  · Doc: text" becomes "  · A · Doc: text".
std::string with_pack_name(const std::string& line, const std::string& pack) {
  const std::string lead = "  \u00b7 ";
  if (line.rfind(lead, 0) != 0) return line;
  return lead + pack + " \u00b7 " + line.substr(lead.size());
}

}  // namespace vk::realm
