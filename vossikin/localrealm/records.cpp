/*
 * Turns search passages and realm statistics into JSON objects, and converts rankings to and from
 * their names.
 */
#include "vk/realm/records.h"

#include "vk/errors.h"

namespace vk::realm {

vk::json::Json to_json(const Passage& passage) {
  vk::json::Json out = vk::json::Json::object();
  out["doc"] = passage.doc;
  out["score"] = passage.score;
  out["snippet"] = passage.snippet;
  return out;
}

std::string_view ranking_name(Ranking ranking) { return ranking == Ranking::best ? "best" : "keyword"; }

// The match is exact, case included, so "Best" or an empty name throws. Both names that
// ranking_name returns are accepted here.
Ranking parse_ranking(std::string_view name) {
  if (name == "keyword") return Ranking::keyword;
  if (name == "best") return Ranking::best;
  throw vk::InvalidArgument("unknown ranking \"" + std::string(name) + "\": choose keyword or best");
}

vk::json::Json to_json(const RealmStats& stats) {
  vk::json::Json out = vk::json::Json::object();
  out["realm"] = stats.realm;
  out["name"] = stats.name;
  out["shards"] = stats.shards;
  out["papers"] = stats.papers;
  out["tokens"] = stats.tokens;
  return out;
}

}  // namespace vk::realm
