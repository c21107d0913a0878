// The nine tools offered to AI agents, as Anthropic tool-use definitions: each entry is
// {"name", "description", "input_schema"}; each schema is {"type", "properties", "required"}.
#pragma once

#include <set>
#include <string>

#include "vk/json.h"

namespace vk::tools {

// All nine, in catalogue order: discover, remember, recall, verify, list_corpora,
// swanson_discovery, iterative_narrowing, multimethod_convergence, get_evidence_event.
extern const vk::json::Json TOOL_SCHEMAS_ANTHROPIC;

// The tools the hosted service serves today.
extern const std::set<std::string> LIVE_TOOL_NAMES;

// The entries of TOOL_SCHEMAS_ANTHROPIC named in LIVE_TOOL_NAMES, in catalogue order.
extern const vk::json::Json ORVANE_TOOL_SCHEMAS;

}  // namespace vk::tools
