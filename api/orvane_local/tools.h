// Replies of the stand-in's knowledge tools. There is no knowledge space behind them:
// each reply is well-formed and derived deterministically from the request and the
// configured spaces, so that equal requests get equal replies.
#pragma once

#include <string>
#include <vector>

#include "vk/json.h"

namespace vk::orvane_local {

using vk::json::Json;

// GET /v1/ask?anchor=...: anchor, routed_shards, bridges (concept, ratio, direct), narration, model.
Json discover_reply(const std::string& anchor);
// GET /v1/verify: verdict, direct, indirect, bridges (via, a_x, x_b, strength), narration.
Json verify_reply(const std::string& anchor, const std::string& target, const std::string& claim);
// GET /v1/spaces: spaces, each name, symbols, edges, source.
Json spaces_reply(const std::vector<std::string>& spaces);
// POST /v1/synthesize/swanson: space, anchor, results (concept, score, discovery_ratio, direct), elapsed_sec.
Json swanson_reply(const Json& request);
// POST /v1/synthesize/rings: space, rings (ring, concepts).
Json rings_reply(const Json& request);
// POST /v1/synthesize/multimethod: space, primary_anchor, convergence (concept, methods, count).
Json multimethod_reply(const Json& request);

// Clamps a count from a request to [lo, hi]; a non-integer gives `fallback`.
long count_in(const Json& value, long fallback, long lo, long hi);

}  // namespace vk::orvane_local
