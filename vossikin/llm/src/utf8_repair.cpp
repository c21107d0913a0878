// repair_utf8 for text that arrives in pieces (a streamed answer).
#include "utf8_repair.h"

namespace vk::llm {

std::string Utf8Stream::push(std::string_view bytes) {
  pending_.append(bytes);
  // Hold back from the last lead byte whose sequence is not complete yet. Cutting at a
  // lead byte never splits a sequence, so repairing the two sides apart changes nothing.
  size_t cut = pending_.size();
  for (size_t back = 1; back <= 3 && back <= pending_.size(); ++back) {
    auto c = static_cast<unsigned char>(pending_[pending_.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (length > back) cut = pending_.size() - back;
    break;
  }
  std::string out = repair_utf8(std::string_view(pending_).substr(0, cut));
  pending_.erase(0, cut);
  return out;
}

std::string Utf8Stream::finish() {
  std::string out = repair_utf8(pending_);
  pending_.clear();
  return out;
}

}  // namespace vk::llm
