// libcurl, opened on the first HTTP request instead of at program start (vk/lazy_library.h):
// its functions as a table, and a type-checked curl_easy_setopt over it.
#pragma once

// curl's checking macros wrap direct calls of curl_easy_setopt only; calls through the
// table are checked by setopt() below instead.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <type_traits>

#include "vk/lazy_library.h"

namespace vk::http {

// clang-format off
#define VK_CURL_FUNCTIONS(F) \
  F(global_init) F(easy_init) F(easy_cleanup) F(easy_reset) F(easy_setopt) F(easy_getinfo) F(easy_perform) \
  F(easy_strerror) F(slist_append) F(slist_free_all) F(multi_init) F(multi_cleanup) F(multi_add_handle) \
  F(multi_remove_handle) F(multi_perform) F(multi_poll) F(multi_wakeup) F(multi_info_read)
// clang-format on

struct CurlFunctions {
#define VK_CURL_SLOT(name) VK_LAZY_SLOT(curl_, name)
  VK_CURL_FUNCTIONS(VK_CURL_SLOT)
#undef VK_CURL_SLOT
};

// The table, libcurl opened and curl_global_init done on the first call. Throws
// vk::LibraryMissing when libcurl is not installed.
const CurlFunctions& curl();

// curl_easy_setopt with the value's type checked against the kind the option's number
// encodes: the value travels through "...", where a wrong type is read as garbage.
template <CURLoption option, class Value>
CURLcode setopt(CURL* handle, Value value) {
  constexpr long kind = static_cast<long>(option) / 10000 * 10000;
  if constexpr (kind == CURLOPTTYPE_LONG) {
    static_assert(std::is_same_v<Value, long>, "this option takes a long");
  } else if constexpr (kind == CURLOPTTYPE_OFF_T) {
    static_assert(std::is_same_v<Value, curl_off_t>, "this option takes a curl_off_t");
  } else if constexpr (kind == CURLOPTTYPE_FUNCTIONPOINT) {
    static_assert(std::is_pointer_v<Value> && std::is_function_v<std::remove_pointer_t<Value>>,
                  "this option takes a function");
  } else {
    static_assert(std::is_pointer_v<Value> || std::is_null_pointer_v<Value>, "this option takes a pointer");
  }
  return curl().easy_setopt(handle, option, value);
}

}  // namespace vk::http
