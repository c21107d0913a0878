// How dispatch reads tool arguments: required keys, joined lists, query texts, counts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vk/json.h"

namespace vk::tools::args {

using vk::json::Json;

// args[key]; throws vk::KeyMissing naming the key when absent.
const Json& required(const Json& args, std::string_view key, std::string_view tool);

// args[key], or nullptr when absent.
const Json* optional(const Json& args, std::string_view key);

// A value as it goes into a URL query: a text unchanged, a list of texts joined with
// ",", true/false, null as "", a number in its JSON form. Throws vk::InvalidArgument for
// objects and for lists holding anything but texts.
std::string query_text(const Json& value, std::string_view key);

// Whether a value counts as given: not null, false, 0, "", [] or {}.
bool truthy(const Json& value);

// The integer value of a count: an integer unchanged, a boolean as 1/0, a real truncated
// toward zero, a text holding a decimal integer (sign and surrounding white space
// allowed). Anything else throws vk::InvalidArgument naming the key.
int64_t integer_value(const Json& value, std::string_view key);

// The integer value of args[key], `fallback` when the key is absent, at most `cap`.
int64_t capped_count(const Json& args, std::string_view key, int64_t fallback, int64_t cap);

}  // namespace vk::tools::args
