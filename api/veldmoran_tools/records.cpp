/*
 * Copies a store result and a recall result field by field into JSON objects, keeping the matches
 * in their given order.
 */
#include "vk/tools/records.h"

namespace vk::tools {

using vk::json::Json;

Json to_json(const StoreResult& r) {
  return Json{
      {"ok", r.ok}, {"id", r.id}, {"chunks", r.chunks}, {"used_bytes", r.used_bytes}, {"used_docs", r.used_docs}};
}

Json to_json(const RecallResult& r) {
  // Made an array from the start, so a recall without matches gives [] and not null.
  Json matches = Json::array();
  for (const auto& m : r.matches) matches.push_back(Json{{"doc", m.doc}, {"passage", m.passage}});
  return Json{{"query", r.query},
              {"matches", std::move(matches)},
              {"docs_searched", r.docs_searched},
              {"positions_checked", r.positions_checked}};
}

}  // namespace vk::tools
