// JSON reading and writing in the system's forms. Values keep their key order.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vk::json {

using Json = nlohmann::ordered_json;

// The compact form: ", " between items, ": " after keys, every non-ASCII character
// escaped as \uXXXX (surrogate pairs beyond U+FFFF), reals in shortest round-trip form.
std::string dump(const Json& value);

// Appends `s` as a JSON string in the form dump writes, for callers that write large
// documents of a known shape without building a Json value first.
void append_string(std::string& out, std::string_view s);

// The indented form: one member or element per line, two spaces per level, "," ending
// every member line but the last, ": " after keys, "[]"/"{}" for empty containers,
// non-ASCII escaped as in the compact form.
std::string dump_indented(const Json& value);

// Strict: UTF-8 text without a byte-order mark (shard metadata).
// Throws vk::JsonDecodeError with a message naming what is wrong and where.
Json parse_strict(std::string_view text);

// Lenient about encoding (pack manifests): a leading byte-order mark is skipped, and
// UTF-16 / UTF-32 text is recognised from its zero-byte pattern as RFC 4627 describes.
Json parse_detect_encoding(std::string_view bytes);

}  // namespace vk::json
