// The text of a PDF, through the PDF reader module (pdf_reader/): poppler is loaded on
// the first PDF a build meets, never by a command that reads none.
#include <string_view>
#include <vector>

#include "pdf_reader/pdf_reader_abi.h"
#include "vk/builder/book_formats.h"
#include "vk/builder/extract.h"
#include "vk/fs.h"
#include "vk/lazy_library.h"
#include "vk/text.h"

namespace vk::builder {

namespace {

using ReadPdf = decltype(&vk_pdf_read_v1);

// The module, in the programs' private folder.
ReadPdf read_pdf() {
  static const vk::LazyLibrary module(
      {(vk::fs::private_dir() / VK_PDF_READER_FILE).string()}, "the PDF reader module " VK_PDF_READER_FILE,
      "reading PDF files",
      "reinstall the program, or build it whole; scripts/setup installs poppler (Debian's libpoppler-cpp0v5)");
  static const ReadPdf read = [] {
    ReadPdf f = nullptr;
    module.bind(f, VK_PDF_READ_SYMBOL);
    return f;
  }();
  return read;
}

// What the module gives of one PDF, as it gives it.
struct PdfPieces {
  std::vector<std::string> pages;
  std::string title;
};
void add_page(void* pieces, const char* text, size_t size) {
  static_cast<PdfPieces*>(pieces)->pages.emplace_back(text, size);
}
void set_title(void* pieces, const char* text, size_t size) {
  static_cast<PdfPieces*>(pieces)->title.assign(text, size);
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
  const ReadPdf read = read_pdf();
  PdfPieces got;
  const int status = read(bytes.data(), bytes.size(), add_page, set_title, &got);
  if (status == VK_PDF_TOO_LARGE) throw UnreadableSource("PDF too large (over 2 GB)");
  if (status == VK_PDF_LOCKED) throw UnreadableSource("encrypted PDF (needs a password)");
  if (status != VK_PDF_OK) throw UnreadableSource("not a readable PDF (damaged or not a PDF)");
  PdfContent out;
  for (const std::string& page : got.pages) {
    const std::string text = tidy_page(clean_utf8(page));
    if (text.empty()) continue;
    if (!out.text.empty()) out.text += "\n\n";
    out.text += text;
  }
  if (out.text.empty()) throw UnreadableSource("PDF without text (scanned pages or images only)");
  out.title = vk::text::norm(clean_utf8(got.title));
  if (out.title.empty()) {
    const std::string first(out.text.substr(0, out.text.find('\n')));
    const std::string line = vk::text::norm(first);
    if (vk::text::code_point_count(line) <= 120) out.title = line;
  }
  return out;
}

}  // namespace vk::builder
