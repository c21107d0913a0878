// The memory dialect's readers of service data on arbitrary bytes: opening sealed
// surfaces, unpacking tid sequences, and chunking arbitrary text with arbitrary bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "vk/dialect/chunk.h"
#include "vk/dialect/dialect.h"
#include "vk/errors.h"
#include "vk/text.h"

namespace {

const vk::dialect::Dialect& dialect() {
  static vk::dialect::Dialect d("fuzz passphrase", std::string(16, 's'));
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    (void)dialect().open(bytes);
  } catch (const vk::Error&) {
  }
  try {
    for (const std::string& tid : vk::dialect::unpack_seq(bytes)) {
      if (tid.size() > 32) __builtin_trap();
    }
  } catch (const vk::Error&) {
  }
  if (size >= 4) {
    int16_t max_chars = 0, overlap = 0;
    std::memcpy(&max_chars, data, 2);
    std::memcpy(&overlap, data + 2, 2);
    std::string_view text = bytes.substr(4);
    try {
      auto chunks = vk::dialect::chunk_text(text, max_chars, overlap);
      // Every chunk is a piece of the text, never longer than the bound plus the overlap.
      for (const std::string& c : chunks) {
        if (text.find(c) == std::string_view::npos) __builtin_trap();
        if (static_cast<int64_t>(vk::text::code_point_count(c)) > max_chars + overlap) __builtin_trap();
      }
    } catch (const vk::Error&) {
    }
  }
  return 0;
}
