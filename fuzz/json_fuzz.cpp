// Both JSON readers on arbitrary bytes: either a value or a JsonDecodeError, never a
// crash; whatever parses must survive both writers, and the compact form must be
// ASCII and stable under a second read and write.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vk/errors.h"
#include "vk/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (bool strict : {true, false}) {
    vk::json::Json value;
    try {
      value = strict ? vk::json::parse_strict(bytes) : vk::json::parse_detect_encoding(bytes);
    } catch (const vk::JsonDecodeError&) {
      continue;
    }
    std::string compact = vk::json::dump(value);
    (void)vk::json::dump_indented(value);
    // The compact form is ASCII and reads back as the same value.
    for (unsigned char c : compact) {
      if (c >= 0x80) __builtin_trap();
    }
    // Writing is stable: what the compact form says reads back to the same text.
    if (vk::json::dump(vk::json::parse_strict(compact)) != compact) __builtin_trap();
  }
  return 0;
}
