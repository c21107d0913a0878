/*
 * Turns a server's replies into context sizes. For an error reply, context_overflow reads the JSON
 * fields first, then searches the lowercased reason for sizes still unknown, and last decides
 * whether the error is about length at all. A properties reply needs only the JSON lookup, which
 * both paths share.
 */
#include "server_context.h"

#include <regex>
#include <string>

#include "chat_stream.h"
#include "vk/text.h"

namespace vk::llm {

using vk::json::Json;

namespace {

// A missing key, a string, a fraction, zero or a negative number all count as not told.
std::optional<long> positive_number(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return std::nullopt;
  const Json& v = object[key];
  if (!v.is_number_integer() && !v.is_number_unsigned()) return std::nullopt;
  long n = v.get<long>();
  return n > 0 ? std::optional<long>(n) : std::nullopt;
}

// The first number the pattern's group captures in `text` (digits, commas allowed).
std::optional<long> number_after(const std::string& text, const std::regex& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, pattern)) return std::nullopt;
  std::string digits;
  for (char c : m[1].str()) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  // Commas were dropped above, so "4,096" becomes 4096. The limit of nine digits keeps std::stol
  // within range even where long has 32 bits.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  long n = std::stol(digits);
  return n > 0 ? std::optional<long>(n) : std::nullopt;
}

// The reason must already be in lower case. The word "context" alone is not enough, as an error
// can mention it without being about length.
bool speaks_of_overflow(const std::string& reason) {
  if (reason.find("context") == std::string::npos) return false;
  for (const char* word :
       {"exceed", "overflow", "too long", "too large", "maximum context", "not enough", "longer than"}) {
    if (reason.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::optional<ContextOverflow> context_overflow(long status, std::string_view body) {
  if (status >= 200 && status <= 299) return std::nullopt;
  ContextOverflow out;
  bool typed = false;
  try {
    Json reply = vk::json::parse_strict(body);
    // Some replies nest the details under "error" and others carry them at the top level, so the
    // reply itself stands in when there is no such object.
    const Json& error =
        reply.is_object() && reply.contains("error") && reply["error"].is_object() ? reply["error"] : reply;
    if (error.is_object()) {
      out.context_tokens = positive_number(error, "n_ctx");
      out.prompt_tokens = positive_number(error, "n_prompt_tokens");
      typed = error.contains("type") && error["type"] == "exceed_context_size_error";
    }
  } catch (const std::exception&) {
    // Not JSON: the plain text is the reason.
  }
  const std::string reason = vk::text::to_lower(server_reason(body));
  // This must be settled before the patterns run, since they can fill context_tokens from plain
  // text, which is weaker evidence than a JSON field.
  const bool from_json = typed || out.context_tokens.has_value();

  // The patterns are static so that they are compiled once, and are written in lower case to match
  // the reason.
  static const std::regex context_patterns[] = {
      std::regex(R"(maximum context length is ([0-9,]+))"),
      std::regex(R"(context length of (?:only )?([0-9,]+))"),
      std::regex(R"(context (?:size|window) (?:of|is) (?:only )?([0-9,]+))"),
      std::regex(R"(context size \(([0-9,]+) tokens\))"),
      std::regex(R"(n_ctx[ =:]+([0-9]+))"),
  };
  static const std::regex prompt_patterns[] = {
      std::regex(R"(resulted in ([0-9,]+) tokens)"),          std::regex(R"(keep the first ([0-9,]+) tokens)"),
      std::regex(R"(prompt (?:is|has|of) ([0-9,]+) tokens)"), std::regex(R"(request \(([0-9,]+) tokens\))"),
      std::regex(R"(n_prompt_tokens[ =:]+([0-9]+))"),
  };
  for (const auto& p : context_patterns) {
    // A size from JSON is kept, and otherwise the first pattern that yields a number wins.
    if (out.context_tokens) break;
    out.context_tokens = number_after(reason, p);
  }
  // For "request (5,000 tokens) exceeds the available context size (4,096 tokens)" the context is
  // already 4096, and the request pattern here gives 5000.
  for (const auto& p : prompt_patterns) {
    if (out.prompt_tokens) break;
    out.prompt_tokens = number_after(reason, p);
  }
  // A reason that names both sizes is a refusal for length whatever its words.
  const bool both_named = !from_json && out.context_tokens && out.prompt_tokens;
  // A result can have both sizes empty, as when a reason says only that the context was exceeded,
  // so callers must check each one.
  if (!from_json && !both_named && !speaks_of_overflow(reason)) return std::nullopt;
  return out;
}

std::optional<long> context_from_properties(const Json& properties) {
  if (!properties.is_object()) return std::nullopt;
  if (properties.contains("default_generation_settings")) {
    // The nested value comes first, and one that is missing or not positive falls through to the
    // top-level n_ctx.
    if (auto n = positive_number(properties["default_generation_settings"], "n_ctx")) return n;
  }
  return positive_number(properties, "n_ctx");
}

}  // namespace vk::llm
