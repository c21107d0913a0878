// The agent-facing formatters on arbitrary JSON: every tool name's summary and the tool
// result block. Both must give valid UTF-8 for any reply the service could send.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vk/errors.h"
#include "vk/json.h"
#include "vk/text.h"
#include "vk/tools/catalogue.h"
#include "vk/tools/formatting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vk::json::Json payload;
  try {
    payload = vk::json::parse_detect_encoding(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const vk::Error&) {
    return 0;
  }
  for (const std::string& tool : vk::tools::LIVE_TOOL_NAMES) {
    if (!vk::text::is_valid_utf8(vk::tools::summary_of_tool_payload(payload, tool))) __builtin_trap();
  }
  if (!vk::text::is_valid_utf8(vk::tools::summary_of_tool_payload(payload, "no_such_tool"))) __builtin_trap();
  vk::json::Json block = vk::tools::tool_result_for_anthropic("toolu_1", payload);
  if (!payload.is_string() && block["content"] != vk::json::dump_indented(payload)) __builtin_trap();
  return 0;
}
