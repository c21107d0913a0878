#include "vk/realm/records.h"

namespace vk::realm {

vk::json::Json to_json(const Passage& passage) {
  vk::json::Json out = vk::json::Json::object();
  out["doc"] = passage.doc;
  out["score"] = passage.score;
  out["snippet"] = passage.snippet;
  return out;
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
