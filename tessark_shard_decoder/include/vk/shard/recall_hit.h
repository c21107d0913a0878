// One verbatim occurrence of a phrase, as recall returns it.
#pragma once

#include <string>

#include "vk/json.h"

namespace vk::shard {

struct RecallHit {
  std::string doc;     // label of the document in which the match starts
  std::string before;  // context before the match
  std::string match;   // the matched text
  std::string after;   // context after the match
};

// {"doc", "before", "match", "after"} in that key order.
vk::json::Json to_json(const RecallHit& hit);

}  // namespace vk::shard
