/*
 * Passes streamed text on without the whitespace around the whole reply, holding back trailing
 * whitespace until a later piece brings more text.
 */
#include "vk/llm/stripped_pieces.h"

#include "vk/text.h"

namespace vk::llm {

void StrippedPieces::operator()(std::string_view piece) {
  const std::string_view core = vk::text::strip(piece);
  if (core.empty()) {
    if (started_) held_space_.append(piece);
    return;
  }
  const size_t core_begin = static_cast<size_t>(core.data() - piece.data());
  const size_t core_end = core_begin + core.size();
  // Pieces " a " and "b " go out as "a" and " b", and the last space stays held.
  const std::string shown = started_ ? held_space_ + std::string(piece.substr(0, core_end)) : std::string(core);
  held_space_ = std::string(piece.substr(core_end));
  started_ = true;
  out_(shown);
}

}  // namespace vk::llm
