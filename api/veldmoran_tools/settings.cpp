#include "vk/tools/settings.h"

#include <cmath>
#include <cstdlib>

#include "vk/errors.h"
#include "vk/hosted/service.h"
#include "vk/text.h"

namespace vk::tools {
namespace {

std::string env_or_empty(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

LibrarySettings read_environment() {
  LibrarySettings s;
  s.base_url = vk::hosted::base_url_from_environment();
  if (const char* timeout = std::getenv(std::string(TIMEOUT_ENV).c_str())) {
    s.timeout = parse_timeout(timeout, TIMEOUT_ENV);
  }
  s.api_key = env_or_empty(API_KEY_ENV);
  s.memory_passphrase = env_or_empty(MEMORY_PASSPHRASE_ENV);
  return s;
}

}  // namespace

double parse_timeout(std::string_view text, std::string_view what) {
  std::string trimmed(vk::text::strip(text));
  auto fail = [&]() -> double {
    throw vk::InvalidArgument(std::string(what) + " is not a number of seconds: \"" + std::string(text) + "\"");
  };
  // strtod also reads hexadecimal and "nan"; neither is a time-out.
  if (trimmed.empty() || trimmed.find_first_of("xX") != std::string::npos) return fail();
  char* end = nullptr;
  double value = std::strtod(trimmed.c_str(), &end);
  if (end != trimmed.c_str() + trimmed.size() || std::isnan(value)) return fail();
  return value;
}

const LibrarySettings& library_settings() {
  // A throwing initialiser leaves the static uninitialised, so the next call tries again.
  static const LibrarySettings settings = read_environment();
  return settings;
}

}  // namespace vk::tools
