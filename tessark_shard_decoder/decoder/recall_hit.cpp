/*
 * Turns one recall hit into a JSON object, its keys added in reading order.
 */
#include "vk/shard/recall_hit.h"

namespace vk::shard {

vk::json::Json to_json(const RecallHit& hit) {
  vk::json::Json out = vk::json::Json::object();
  out["doc"] = hit.doc;
  out["before"] = hit.before;
  out["match"] = hit.match;
  out["after"] = hit.after;
  return out;
}

}  // namespace vk::shard
