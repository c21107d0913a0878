#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "vk/builder/book_formats.h"
#include "vk/builder/extract.h"
#include "vk/text.h"

namespace vk::builder {

namespace {

std::string utf8(const poppler::ustring& s) {
  const poppler::byte_array bytes = s.to_utf8();
  return clean_utf8(std::string_view(bytes.data(), bytes.size()));
}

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

// Lines trimmed, runs of blank lines made one; form feeds dropped.
std::string tidy_page(std::string_view text) {
  std::string out;
  size_t begin = 0;
  bool blank_pending = false;
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\f')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == '\f')) line.remove_prefix(1);
    if (vk::text::strip(line).empty()) {
      blank_pending = !out.empty();
    } else {
      if (!out.empty()) out += blank_pending ? "\n\n" : "\n";
      out += line;
      blank_pending = false;
    }
    if (end == text.size()) break;
    begin = end + 1;
  }
  return out;
}

}  // namespace

PdfContent pdf_content(std::string_view bytes) {
  prepare_poppler();
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) throw UnreadableSource("PDF too large (over 2 GB)");
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) throw UnreadableSource("not a readable PDF (damaged or not a PDF)");
  if (doc->is_locked()) throw UnreadableSource("encrypted PDF (needs a password)");
  PdfContent out;
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const std::string text = tidy_page(utf8(page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout)));
    if (text.empty()) continue;
    if (!out.text.empty()) out.text += "\n\n";
    out.text += text;
  }
  if (out.text.empty()) throw UnreadableSource("PDF without text (scanned pages or images only)");
  out.title = vk::text::norm(utf8(doc->get_title()));
  if (out.title.empty()) {
    const std::string first(out.text.substr(0, out.text.find('\n')));
    const std::string line = vk::text::norm(first);
    if (vk::text::code_point_count(line) <= 120) out.title = line;
  }
  return out;
}

}  // namespace vk::builder
