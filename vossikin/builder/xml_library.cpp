/*
 * Binds the libxml2 functions the builder uses into one table, filled on first use.
 */
#include "xml_library.h"

namespace vk::builder {

const XmlFunctions& xml() {
  static const vk::LazyLibrary library({VK_XML_SONAME}, "libxml2 (" VK_XML_SONAME ")",
                                       "reading HTML pages and EPUB books",
                                       "install Debian's " VK_XML_PACKAGE " package (scripts/setup installs it)");
  return vk::bound_once<XmlFunctions>(library, [](const vk::LazyLibrary& lib, XmlFunctions& f) {
#define VK_XML_BIND(name) VK_LAZY_BIND(lib, f, xml, name)
    VK_XML_FUNCTIONS(VK_XML_BIND)
#undef VK_XML_BIND
    lib.bind(f.htmlReadMemory, "htmlReadMemory");
    // The symbol is the address of libxml2's variable, not of a function, so xml_free() reads the
    // variable at each call.
    f.Free = static_cast<xmlFreeFunc*>(lib.symbol("xmlFree"));
  });
}

}  // namespace vk::builder
