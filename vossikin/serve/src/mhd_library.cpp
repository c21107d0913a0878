/*
 * Fills the table of libmicrohttpd functions by expanding VK_MHD_FUNCTIONS with a binding macro;
 * the same list declares the slots, so a name added there gets both.
 */
#include "mhd_library.h"

namespace vk::serve {

const MhdFunctions& mhd() {
  static const vk::LazyLibrary library({VK_MHD_SONAME}, "libmicrohttpd (" VK_MHD_SONAME ")", "serving over HTTP",
                                       "install Debian's " VK_MHD_PACKAGE " package (scripts/setup installs it)");
  return vk::bound_once<MhdFunctions>(library, [](const vk::LazyLibrary& lib, MhdFunctions& f) {
#define VK_MHD_BIND(name) VK_LAZY_BIND(lib, f, MHD_, name)
    VK_MHD_FUNCTIONS(VK_MHD_BIND)
#undef VK_MHD_BIND
  });
}

}  // namespace vk::serve
