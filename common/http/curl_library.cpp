/*
 * Opens libcurl on first use and returns its functions as a table.
 */
#include "curl_library.h"

namespace vk::http {

const CurlFunctions& curl() {
  static const vk::LazyLibrary library({VK_CURL_SONAME}, "libcurl (" VK_CURL_SONAME ")", "HTTP requests",
                                       "install Debian's " VK_CURL_PACKAGE " package (scripts/setup installs it)");
  return vk::bound_once<CurlFunctions>(library, [](const vk::LazyLibrary& lib, CurlFunctions& f) {
#define VK_CURL_BIND(name) VK_LAZY_BIND(lib, f, curl_, name)
    // Binding comes first because global_init is itself called through a slot filled here.
    VK_CURL_FUNCTIONS(VK_CURL_BIND)
#undef VK_CURL_BIND
    f.global_init(CURL_GLOBAL_DEFAULT);
  });
}

}  // namespace vk::http
