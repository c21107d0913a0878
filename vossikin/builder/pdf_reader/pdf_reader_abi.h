// The entry point of the PDF reader module (libvk_pdf_reader.so), which holds everything
// of the builder that uses poppler. The builder opens the module only when it meets a PDF
// (pdf_text.cpp), so no other command loads poppler. A plain C interface: the module is
// found at run time, and nothing of C++ crosses between the two but the callbacks' calls.
#pragma once

#include <stddef.h>

extern "C" {

enum VkPdfStatus {
  VK_PDF_OK = 0,
  VK_PDF_UNREADABLE = 1,  // damaged, or not a PDF
  VK_PDF_LOCKED = 2,      // encrypted: needs a password
  VK_PDF_TOO_LARGE = 3,   // over 2 GB, more than poppler reads from memory
};

// Receives one piece of text, UTF-8 as poppler gives it (not yet checked).
typedef void (*VkPdfText)(void* context, const char* text, size_t size);

// Reads the PDF in `bytes`: calls on_page with the text of each page in order (in reading
// order, possibly empty), then on_title with the document information's title (possibly
// empty), unless the status says the PDF could not be read. Safe from several threads.
int vk_pdf_read_v1(const char* bytes, size_t size, VkPdfText on_page, VkPdfText on_title, void* context);
}

// The name the builder looks the entry point up by; the version in it changes with the
// interface.
#define VK_PDF_READ_SYMBOL "vk_pdf_read_v1"
