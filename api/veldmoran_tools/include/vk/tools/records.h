// The records the memory tools return.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vk/json.h"

namespace vk::tools {

// What `remember` gives back.
struct StoreResult {
  bool ok = true;
  vk::json::Json id;          // the caller's logical id unchanged, null when none
  int64_t chunks = 0;         // bodies sent
  vk::json::Json used_bytes;  // from the reply to the last chunk, null when it lacks them
  vk::json::Json used_docs;
};

// {"ok", "id", "chunks", "used_bytes", "used_docs"} in that order.
vk::json::Json to_json(const StoreResult& result);

struct RecallMatch {
  vk::json::Json doc;   // the service's identifier of the stored item, null when absent
  std::string passage;  // the revealed span, whitespace included
};

// What `recall` gives back.
struct RecallResult {
  std::string query;
  std::vector<RecallMatch> matches;  // in the service's order
  vk::json::Json docs_searched;      // from the reply, null when absent
  vk::json::Json positions_checked;
};

// {"query", "matches": [{"doc", "passage"}...], "docs_searched", "positions_checked"}.
vk::json::Json to_json(const RecallResult& result);

}  // namespace vk::tools
