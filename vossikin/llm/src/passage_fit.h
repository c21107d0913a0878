// Shortening a question's passages until its prompt fits the reader's context: lines come
// off the end of the lowest-ranked passage first, a passage whose last line would go is
// left out, and the best passage is never left out.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vk/llm/reader.h"

namespace vk::llm {

struct FittedPassages {
  bool fits = false;              // false: not even the best passage, cut to its first line, fits
  std::vector<Passage> passages;  // what the prompt is built from
  std::string note;               // what was shortened; "" when nothing was
};

// `overflow(passages)` gives how many tokens the prompt of those passages has beyond the
// room it may take (0 or less: it fits). `context` is named in the note, as an estimate
// when `estimated` (a server that does not say its context).
FittedPassages fit_passages(const std::vector<Passage>& passages,
                            const std::function<long(const std::vector<Passage>&)>& overflow, long context,
                            bool estimated = false);

// The tokens a prompt may take in a context, leaving room for a reply: 512 tokens, or a
// quarter of a small context.
long prompt_room(long context);

}  // namespace vk::llm
