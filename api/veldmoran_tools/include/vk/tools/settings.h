// The library's settings: read from the environment once, on first use, then kept.
#pragma once

#include <string>
#include <string_view>

#include "vk/version.h"

namespace vk::tools {

inline constexpr std::string_view VERSION = vk::VERSION;

inline constexpr double DEFAULT_TIMEOUT_S = 60.0;

struct LibrarySettings {
  std::string base_url;                // VELDMORAN_BASE_URL, else the service's public base URL
  double timeout = DEFAULT_TIMEOUT_S;  // VELDMORAN_TIMEOUT in seconds
  std::string api_key;                 // VELDMORAN_API_KEY, else empty
  std::string memory_passphrase;       // VELDMORAN_MEMORY_PASSPHRASE, else empty
};

// The settings, read on the first call that succeeds. A VELDMORAN_TIMEOUT that is not a
// number throws vk::InvalidArgument; the environment is then read again on the next call.
// TLS always verifies certificates, against the operating system's store where the HTTP
// client can use it.
const LibrarySettings& library_settings();

// A time-out text as the settings read it: a real number with optional surrounding white
// space ("60", " 2.5 ", "1e3", "inf"). Throws vk::InvalidArgument naming `what` otherwise.
double parse_timeout(std::string_view text, std::string_view what);

}  // namespace vk::tools
