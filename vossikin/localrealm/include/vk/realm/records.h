// The records a realm answers with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vk/json.h"

namespace vk::realm {

// One ranked document of a search.
struct Passage {
  std::string doc;      // the document's label (title)
  int64_t score = 0;    // keyword search: how many of the question's content tokens it
                        // contains; best passages: the relevance, in thousandths
  std::string snippet;  // keyword search: the beginning of the document's text; best
                        // passages: the part of the document that answers
};

// How a search ranks documents. The keyword count is every interface's default.
enum class Ranking {
  keyword,  // how many of the question's content tokens a document holds, as typed
  best,     // best passages: relevance over stems, titles and word closeness
};

// "keyword" or "best".
std::string_view ranking_name(Ranking ranking);
// The ranking a user names ("keyword" or "best"); vk::InvalidArgument otherwise.
Ranking parse_ranking(std::string_view name);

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
