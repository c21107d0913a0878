#include "vk/tools/settings.h"

#include <cmath>
#include <cstdlib>

#include "vk/environment.h"
#include "vk/errors.h"
#include "vk/hosted/service.h"
#include "vk/text.h"

namespace vk::tools {
namespace {

LibrarySettings read_environment() {
  LibrarySettings s;
  s.base_url = vk::hosted::base_url_from_environment();
  if (auto timeout = vk::env::value(vk::env::TIMEOUT)) s.timeout = parse_timeout(*timeout, vk::env::TIMEOUT);
  s.api_key = vk::env::value(vk::env::API_KEY).value_or("");
  s.memory_passphrase = vk::env::value(vk::env::MEMORY_PASSPHRASE).value_or("");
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
