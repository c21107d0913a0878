// Making outside bytes valid UTF-8 before they enter a JSON value or a message.
#include <string>

#include "vk/text.h"

namespace vk::text {

namespace {

// Length of the well-formed sequence at s[i], or 0 when it is ill-formed; `bad_at` is then
// where the maximal ill-formed prefix ends.
size_t valid_sequence(std::string_view s, size_t i, size_t& bad_at) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = b(i);
  if (lead < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    bad_at = i + 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    unsigned char c = i + k < s.size() ? b(i + k) : 0;
    unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (i + k >= s.size() || c < min || c > max) {
      bad_at = i + k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad_at = 0;
    size_t n = valid_sequence(bytes, i, bad_at);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i = bad_at;
    }
  }
  return out;
}

}  // namespace vk::text
