// Books and papers: the text of PDF files (through poppler) and EPUB books (a ZIP of
// XHTML chapters, through libzip and libxml2).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vk::builder {

struct PdfContent {
  std::string title;  // the document information's title, else the first short line
  std::string text;   // pages in order, each in reading order, set apart by a blank line
};
// Throws UnreadableSource for a damaged or encrypted PDF, or one without text (scanned
// pages or images only).
PdfContent pdf_content(std::string_view bytes);

struct EpubChapter {
  std::string title;  // its <title> or first <h1>; may be empty
  std::string text;
  std::vector<std::string> images;  // members of the book, in order of appearance
};
struct EpubBook {
  std::string title;                  // dc:title of the package; may be empty
  std::vector<EpubChapter> chapters;  // in spine order; chapters without text left out
};
// Throws UnreadableSource when the file is no EPUB (no ZIP, no container, no package)
// or holds no text.
EpubBook read_epub(const std::filesystem::path& file);

// Up to `limit` bytes of one member of a ZIP file (an EPUB). Throws vk::FileError.
std::string read_zip_member_bytes(const std::filesystem::path& file, const std::string& member,
                                  size_t limit = static_cast<size_t>(-1));

}  // namespace vk::builder
