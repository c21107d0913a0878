// Two small formatters for agent loops and logs.
#pragma once

#include <string>
#include <string_view>

#include "vk/json.h"

namespace vk::tools {

// {"type": "tool_result", "tool_use_id", "content", "is_error"}: a text content as is,
// any other value as its two-space indented JSON text.
vk::json::Json tool_result_for_anthropic(std::string_view tool_use_id, const vk::json::Json& content,
                                         bool is_error = false);

// A one-line summary of a tool's result, e.g. "3 rings returned".
std::string summary_of_tool_payload(const vk::json::Json& payload, std::string_view tool_name);

}  // namespace vk::tools
