#include "vk/testing/builder/test_documents.h"

#include "vk/fs.h"

#include <zip.h>

#include <memory>
#include <stdexcept>

namespace vk::builder::testing {

void put(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  vk::fs::write_file(file, bytes);
}


namespace {

std::string pdf_string(const std::string& text) {
  std::string out = "(";
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

}  // namespace

std::string tiny_pdf(const std::vector<std::vector<std::string>>& pages, const std::string& title) {
  // Objects: 1 catalog, 2 page tree, 3 font, 4 info, then a page and its content each.
  std::vector<std::string> objects;
  std::string kids;
  for (size_t i = 0; i < pages.size(); ++i) kids += std::to_string(5 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  objects.push_back(title.empty() ? "<< >>" : "<< /Title " + pdf_string(title) + " >>");
  for (size_t i = 0; i < pages.size(); ++i) {
    std::string content = "BT /F1 12 Tf 16 TL 72 740 Td";
    for (const std::string& line : pages[i]) content += " " + pdf_string(line) + " Tj T*";
    content += " ET";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(6 + 2 * i) +
                      " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R /Info 4 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

void write_epub(const std::filesystem::path& file, const std::string& title,
                const std::vector<EpubChapterSource>& chapters,
                const std::vector<std::pair<std::string, std::string>>& images) {
  std::vector<std::pair<std::string, std::string>> members;
  members.emplace_back("mimetype", "application/epub+zip");
  members.emplace_back("META-INF/container.xml",
                       "<?xml version=\"1.0\"?><container version=\"1.0\" "
                       "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
                       "<rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
                       "</rootfiles></container>");
  std::string manifest, spine;
  for (size_t i = chapters.size(); i-- > 0;) {
    manifest += "<item id=\"c" + std::to_string(i) + "\" href=\"" + chapters[i].file +
                "\" media-type=\"application/xhtml+xml\"/>";
  }
  for (size_t i = 0; i < chapters.size(); ++i) spine += "<itemref idref=\"c" + std::to_string(i) + "\"/>";
  members.emplace_back("OEBPS/content.opf",
                       "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\">"
                       "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>" + title +
                           "</dc:title></metadata><manifest>" + manifest + "</manifest><spine>" + spine +
                           "</spine></package>");
  for (const EpubChapterSource& c : chapters) {
    members.emplace_back("OEBPS/" + c.file,
                         "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>" + title +
                             "</title></head><body>" + c.xhtml + "</body></html>");
  }
  for (const auto& [name, bytes] : images) members.emplace_back("OEBPS/" + name, bytes);

  int code = 0;
  zip_t* zip = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (zip == nullptr) throw std::runtime_error("cannot create " + file.string());
  for (const auto& [name, bytes] : members) {
    zip_source_t* source = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
    if (source == nullptr || zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      zip_discard(zip);
      throw std::runtime_error("cannot add " + name);
    }
  }
  if (zip_close(zip) != 0) throw std::runtime_error("cannot write " + file.string());
}

std::string png_of_size(int width, int height, const std::string& tail) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  png += std::string("\0\0\0\x0d", 4) + "IHDR";
  for (int v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) png += static_cast<char>((v >> shift) & 0xFF);
  }
  png += std::string("\x08\x06\0\0\0", 5) + std::string(4, '\0');
  return png + tail;
}

}  // namespace vk::builder::testing
