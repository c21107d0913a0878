// The window's Online-mode formatter on arbitrary bytes read as a service reply: the text
// for the pane is always valid UTF-8, and it keeps the cuts: a detail of at most 400
// code points, at most 8 list items of at most 90 each, indented JSON of at most 2500.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "studio_core.h"
#include "vk/errors.h"
#include "vk/json.h"
#include "vk/text.h"

namespace {

using vk::json::Json;
using vk::text::code_point_count;

size_t text_length(const Json& reply, const char* key) {
  const auto it = reply.find(key);
  return it == reply.end() ? 0 : code_point_count(vk::studio::value_text(*it));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json reply;
  try {
    reply = vk::json::parse_detect_encoding(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const vk::Error&) {
    return 0;
  }
  const std::string text = vk::studio::format_online(reply);
  if (!vk::text::is_valid_utf8(text)) __builtin_trap();
  const size_t length = code_point_count(text);

  const std::string indented = vk::json::dump_indented(reply);
  if (!reply.is_object()) {
    // Only the indented form, cut at 2500 (all ASCII, so bytes and code points agree).
    if (text != indented.substr(0, 2500)) __builtin_trap();
    return 0;
  }
  if (text == indented.substr(0, 2500)) return 0;
  const auto error = reply.find("error");
  if (error != reply.end() && !vk::studio::is_empty_value(*error)) {
    const std::string head = "[API error: " + vk::studio::value_text(*error) + "] ";
    if (text.compare(0, head.size(), head) != 0) __builtin_trap();
    if (code_point_count(std::string_view(text).substr(head.size())) > 400) __builtin_trap();
    return 0;
  }
  // A lead text (never cut), a list header and at most 8 item lines of at most 90 code
  // points each, all joined with line breaks.
  size_t lead = 0;
  for (const char* key : {"narration", "answer", "summary", "text"}) lead = std::max(lead, text_length(reply, key));
  const size_t header = std::string_view("\n\u2014 matches:").size();  // the longest list name has 7 letters
  if (length > lead + 1 + header + 8 * (1 + 4 + 90)) __builtin_trap();
  return 0;
}
