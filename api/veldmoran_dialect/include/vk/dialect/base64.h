// Standard Base64 (RFC 4648: "+", "/", "=" padding), written without line breaks.
#pragma once

#include <string>
#include <string_view>

#include "vk/errors.h"

namespace vk::dialect {

// Data that is not Base64, or decoded text that is not UTF-8.
struct DecodeError : vk::Error {
  using vk::Error::Error;
};

std::string base64_encode(std::string_view bytes);

// Skips every character outside the alphabet (line breaks, blanks), then requires
// correct "=" padding: the rest must come in groups of four, with at most two "="
// and only at the very end. Throws DecodeError otherwise.
std::string base64_decode(std::string_view text);

}  // namespace vk::dialect
