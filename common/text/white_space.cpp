// The white-space forms: runs collapsed (norm) and ends removed (strip).
#include "code_point_cursor.h"
#include "vk/text.h"

namespace vk::text {

using detail::Cursor;

std::string norm(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  Cursor c(text);
  while (c.p < c.end) {
    size_t len;
    if (c.class_here(len) == CharClass::Space) {
      // A run is only noted here and written once more text follows, so trailing white space
      // disappears; leading white space is dropped because out is still empty. "  a\t\n b "
      // becomes "a b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(reinterpret_cast<const char*>(c.p), len);
    }
    c.p += len;
  }
  return out;
}

std::string_view strip(std::string_view text) {
  // text.size() means that no other character has been found yet, as a real offset is always
  // smaller.
  size_t first = text.size();
  size_t last_end = 0;
  Cursor c(text);
  while (c.p < c.end) {
    size_t len;
    if (c.class_here(len) != CharClass::Space) {
      size_t at = static_cast<size_t>(c.p - c.begin);
      if (first == text.size()) first = at;
      last_end = at + len;
    }
    c.p += len;
  }
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(first, last_end - first);
}

// Gives the same result as strip on valid text but decodes only inwards from each end, so bytes
// between the outermost non-space characters are not checked.
std::string_view strip_ends(std::string_view text) {
  size_t first = 0;
  while (first < text.size()) {
    size_t at = first;
    if (!is_space(next_code_point(text, at))) break;
    first = at;
  }
  size_t last = text.size();
  while (last > first) {
    // The walk back stops at first, so it cannot re-enter the leading part already removed.
    size_t start = last - 1;  // back to the first byte of the last code point
    while (start > first && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t at = start;
    if (!is_space(next_code_point(text, at))) break;
    last = start;
  }
  return text.substr(first, last - first);
}

std::string_view strip_start(std::string_view text) {
  Cursor c(text);
  while (c.p < c.end) {
    size_t len;
    if (c.class_here(len) != CharClass::Space) return text.substr(static_cast<size_t>(c.p - c.begin));
    c.p += len;
  }
  return text.substr(text.size());
}

}  // namespace vk::text
