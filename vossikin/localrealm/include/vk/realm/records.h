// The records a realm answers with.
#pragma once

#include <cstdint>
#include <string>

#include "vk/json.h"

namespace vk::realm {

// One ranked document of a search.
struct Passage {
  std::string doc;      // the document's label (title)
  int64_t score = 0;    // how many of the question's content tokens it contains
  std::string snippet;  // the beginning of the document's text
};

// {"doc", "score", "snippet"} in that key order.
vk::json::Json to_json(const Passage& passage);

struct RealmStats {
  vk::json::Json realm;  // the manifest's `realm`, null when absent
  vk::json::Json name;   // the realm's display name, null when none
  int64_t shards = 0;
  int64_t papers = 0;
  int64_t tokens = 0;
};

// {"realm", "name", "shards", "papers", "tokens"} in that key order.
vk::json::Json to_json(const RealmStats& stats);

}  // namespace vk::realm
