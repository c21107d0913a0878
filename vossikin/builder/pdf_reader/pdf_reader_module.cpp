#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "pdf_reader_abi.h"

namespace {

// poppler reports damage on standard error by default; the builder says it once, itself.
// poppler also sets up shared colour-management state on the first page it lays out,
// without a lock: one page laid out here, once, before any two threads meet there.
constexpr std::string_view kOnePagePdf =
    "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
    "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
    "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >> endobj\n"
    "trailer << /Root 1 0 R >>\n%%EOF\n";

void prepare_poppler() {
  static std::once_flag once;
  std::call_once(once, [] {
    poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(kOnePagePdf.data(), static_cast<int>(kOnePagePdf.size())));
    if (!doc) return;
    std::unique_ptr<poppler::page> page(doc->create_page(0));
    if (page) page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout);
  });
}

void give(const poppler::ustring& text, VkPdfText to, void* context) {
  const poppler::byte_array bytes = text.to_utf8();
  to(context, bytes.data(), bytes.size());
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int vk_pdf_read_v1(const char* bytes, size_t size, VkPdfText on_page,
                                                                     VkPdfText on_title, void* context) {
  prepare_poppler();
  if (size > static_cast<size_t>(INT32_MAX)) return VK_PDF_TOO_LARGE;
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(bytes, static_cast<int>(size)));
  if (!doc) return VK_PDF_UNREADABLE;
  if (doc->is_locked()) return VK_PDF_LOCKED;
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (page) give(page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout), on_page, context);
  }
  give(doc->get_title(), on_title, context);
  return VK_PDF_OK;
}
