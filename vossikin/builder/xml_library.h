// libxml2, opened on the first HTML page or EPUB book a build reads instead of at program
// start (vk/lazy_library.h): its functions as a table. Only the builder reads markup, and
// libxml2 brings ICU with it.
#pragma once

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "vk/lazy_library.h"

namespace vk::builder {

// clang-format off
#define VK_XML_FUNCTIONS(F) \
  F(ReadMemory) F(FreeDoc) F(DocGetRootElement) F(NodeGetContent) F(GetProp) F(Strcmp) F(Strcasecmp)
// clang-format on

struct XmlFunctions {
#define VK_XML_SLOT(name) VK_LAZY_SLOT(xml, name)
  VK_XML_FUNCTIONS(VK_XML_SLOT)
#undef VK_XML_SLOT
  decltype(&::htmlReadMemory) htmlReadMemory = nullptr;
  // libxml2's xmlFree is a variable holding the function that frees what it returns.
  xmlFreeFunc* Free = nullptr;
};

// The table, libxml2 opened on the first call. Throws vk::LibraryMissing when it is not
// installed.
const XmlFunctions& xml();

// Frees what libxml2 returned (a string of xmlNodeGetContent or xmlGetProp).
inline void xml_free(void* p) { (*xml().Free)(p); }

}  // namespace vk::builder
