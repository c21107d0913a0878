// libmicrohttpd, opened when a server starts instead of at program start
// (vk/lazy_library.h): its functions as a table.
#pragma once

#include <microhttpd.h>

#include "vk/lazy_library.h"

namespace vk::serve {

// clang-format off
#define VK_MHD_FUNCTIONS(F) \
  F(start_daemon) F(stop_daemon) F(get_daemon_info) F(get_connection_info) \
  F(get_connection_values) F(lookup_connection_value) F(suspend_connection) F(resume_connection) \
  F(create_response_from_callback) F(create_response_from_buffer_with_free_callback_cls) F(add_response_header) \
  F(queue_response) F(destroy_response) F(get_reason_phrase_for)
// clang-format on

struct MhdFunctions {
#define VK_MHD_SLOT(name) VK_LAZY_SLOT(MHD_, name)
  VK_MHD_FUNCTIONS(VK_MHD_SLOT)
#undef VK_MHD_SLOT
};

// The table, libmicrohttpd opened on the first call. Throws vk::LibraryMissing when it is
// not installed.
const MhdFunctions& mhd();

}  // namespace vk::serve
