// What a model server tells about its context: whether an error reply says the prompt
// was too long for it, and the sizes it names (in the error, or on its properties page).
// Servers word this differently; each form recognised here is one a local server sends.
#pragma once

#include <optional>
#include <string_view>

#include "vk/json.h"

namespace vk::llm {

struct ContextOverflow {
  std::optional<long> context_tokens;  // the context the prompt had to fit
  std::optional<long> prompt_tokens;   // how long the server counted the prompt
};

// The overflow an error reply (status outside 200..299, its body) reports, or nothing
// when the error is about something else. Recognised: an error object of type
// "exceed_context_size_error" or carrying n_ctx / n_prompt_tokens, and reasons worded
// "request (M tokens) exceeds the available context size (N tokens)", "maximum context
// length is N tokens ... resulted in M tokens", "context length of only N tokens", "the
// first M tokens", or another that speaks of the context being exceeded, overflowing or
// too small.
std::optional<ContextOverflow> context_overflow(long status, std::string_view body);

// The context per request a server's properties reply reports
// (default_generation_settings.n_ctx, or n_ctx), or nothing.
std::optional<long> context_from_properties(const vk::json::Json& properties);

}  // namespace vk::llm
