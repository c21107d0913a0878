// The tokenizer's implementations for each instruction set; `tok` picks the best one the
// processor has. Private to the text library (and its tests, which check every path).
#pragma once

#include <string_view>
#include <vector>

namespace vk::text::detail {

std::vector<std::string_view> tok_portable(std::string_view text);
#if defined(__x86_64__)
std::vector<std::string_view> tok_sse2(std::string_view text);
std::vector<std::string_view> tok_avx2(std::string_view text);  // only when avx2_available()
#endif
bool avx2_available();

}  // namespace vk::text::detail
