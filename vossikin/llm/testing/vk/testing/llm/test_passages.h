// Passages and search callbacks the reader tests hand to answer().
#pragma once

#include <string>
#include <vector>

#include "vk/llm/reader.h"

namespace vk::llm::testing {

inline std::vector<realm::Passage> two_passages() { return {{"Alpha", 3, "one"}, {"Beta", 1, "two"}}; }

// A search that always finds `passages`, counting its calls in *calls when given.
inline SearchFn fixed(std::vector<realm::Passage> passages, int* calls = nullptr) {
  return [passages, calls](const std::string&, int) {
    if (calls) ++*calls;
    return passages;
  };
}

}  // namespace vk::llm::testing
