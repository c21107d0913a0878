/*
 * Turns an EPUB, which is a ZIP archive, into a title and a list of chapters with their plain text
 * and image members. read_epub follows the container file to the package, maps the package's item
 * ids to members, and walks the itemref elements for the reading order. References are resolved
 * against the member that makes them before anything is looked up in the archive. A book that
 * cannot be used at all throws UnreadableSource, while a single bad chapter or image is passed
 * over. read_zip_member_bytes serves later reads of one member and opens the archive anew.
 */
#include <zip.h>

#include <algorithm>
#include <map>
#include <memory>

#include "vk/builder/book_formats.h"
#include "vk/builder/extract.h"
#include "vk/builder/source.h"
#include "vk/text.h"
#include "xml_library.h"

namespace vk::builder {

namespace {

// Discarding suits an archive that is only read: unlike zip_close it has no changes to write and
// cannot fail with the handle still open.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

ZipHandle open_zip(const std::filesystem::path& file) {
  int code = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &code);
  if (z == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // Copied before zip_error_fini, because the text belongs to the error object.
    std::string reason = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw UnreadableSource("not a readable EPUB: " + reason);
  }
  return ZipHandle(z);
}

// The member's bytes, or nothing when it is missing or damaged.
std::optional<std::string> member_bytes(zip_t* z, const std::string& name, size_t limit = static_cast<size_t>(-1)) {
  zip_stat_t st;
  // The buffer is sized from this field, so an entry without a known size counts as missing.
  if (zip_stat(z, name.c_str(), 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return std::nullopt;
  zip_file_t* f = zip_fopen(z, name.c_str(), 0);
  if (f == nullptr) return std::nullopt;
  // With a limit of 16, only the first 16 bytes of a large image are unpacked.
  std::string bytes(static_cast<size_t>(std::min<zip_uint64_t>(st.size, limit)), '\0');
  const zip_int64_t got = bytes.empty() ? 0 : zip_fread(f, bytes.data(), bytes.size());
  zip_fclose(f);
  if (got < 0) return std::nullopt;
  // The read may give fewer bytes than asked for; this cuts off the zeros left from the filling.
  bytes.resize(static_cast<size_t>(got));
  return bytes;
}

struct XmlDocFree {
  void operator()(xmlDoc* d) const { xml().FreeDoc(d); }
};

// Recovery lets slightly malformed XML still give a tree, and no network access is made for it.
// The result is null when no tree could be built.
std::unique_ptr<xmlDoc, XmlDocFree> parse_xml(const std::string& bytes) {
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_RECOVER;
  return std::unique_ptr<xmlDoc, XmlDocFree>(
      xml().ReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, options));
}

// libxml2 keeps a declared prefix apart from the name, so "title" also matches dc:title.
bool local_name_is(const xmlNode* n, const char* name) {
  return n->type == XML_ELEMENT_NODE && xml().Strcmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// An absent attribute and an empty one both give an empty string.
std::string attr(const xmlNode* n, const char* name) {
  std::unique_ptr<xmlChar, void (*)(void*)> v(xml().GetProp(n, reinterpret_cast<const xmlChar*>(name)), xml_free);
  return v ? std::string(reinterpret_cast<const char*>(v.get())) : std::string();
}

// Every element of that local name, in document order.
void collect(const xmlNode* n, const char* name, std::vector<const xmlNode*>& out) {
  for (; n != nullptr; n = n->next) {
    if (local_name_is(n, name)) out.push_back(n);
    collect(n->children, name, out);
  }
}

// The pointers lead into the document's tree, so they are valid only while doc lives.
std::vector<const xmlNode*> elements(xmlDoc* doc, const char* name) {
  std::vector<const xmlNode*> out;
  collect(xml().DocGetRootElement(doc), name, out);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A reference inside the book, resolved against the folder of the member that makes it:
// percent escapes decoded, fragment dropped, "." and ".." folded. Nothing when it
// leaves the book or names another site.
std::optional<std::string> resolve_member(const std::string& base_member, std::string ref) {
  // A colon marks a scheme such as "https:", and a leading slash a path that does not start from
  // the member's folder.
  if (ref.empty() || ref.find(':') != std::string::npos || ref.front() == '/') return std::nullopt;
  // Cut before decoding, so that an escaped "%23" survives as a "#" in the member's name.
  if (size_t cut = ref.find_first_of("?#"); cut != std::string::npos) ref.erase(cut);
  std::string decoded;
  for (size_t i = 0; i < ref.size(); ++i) {
    // "%20" gives 2 * 16 + 0 = 32, a space; a "%" without two hex digits after it is kept as it
    // stands.
    if (ref[i] == '%' && i + 2 < ref.size() && hex_value(ref[i + 1]) >= 0 && hex_value(ref[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(ref[i + 1]) * 16 + hex_value(ref[i + 2]));
      i += 2;
    } else {
      decoded += ref[i];
    }
  }
  const size_t slash = base_member.rfind('/');
  // From "OEBPS/text/one.xhtml", "../img/a.png" becomes "OEBPS/text/../img/a.png", which folds to
  // "OEBPS/img/a.png".
  std::string joined = (slash == std::string::npos ? std::string() : base_member.substr(0, slash + 1)) + decoded;
  std::vector<std::string> parts;
  size_t begin = 0;
  while (begin <= joined.size()) {
    size_t end = joined.find('/', begin);
    if (end == std::string::npos) end = joined.size();
    const std::string part = joined.substr(begin, end - begin);
    if (part == "..") {
      // Nothing is left to go up from, so the reference points outside the archive.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    begin = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

}  // namespace

EpubBook read_epub(const std::filesystem::path& file) {
  ZipHandle zip = open_zip(file);
  const auto container = member_bytes(zip.get(), "META-INF/container.xml");
  if (!container) throw UnreadableSource("not an EPUB: no META-INF/container.xml");
  std::string package_path;
  if (auto doc = parse_xml(*container)) {
    for (const xmlNode* root : elements(doc.get(), "rootfile")) {
      package_path = attr(root, "full-path");
      if (!package_path.empty()) break;
    }
  }
  const auto package = package_path.empty() ? std::nullopt : member_bytes(zip.get(), package_path);
  if (!package) throw UnreadableSource("not an EPUB: the container names no readable package");
  auto opf = parse_xml(*package);
  if (!opf) throw UnreadableSource("not an EPUB: the package " + package_path + " is not XML");

  EpubBook book;
  for (const xmlNode* t : elements(opf.get(), "title")) {
    std::unique_ptr<xmlChar, void (*)(void*)> content(xml().NodeGetContent(t), xml_free);
    if (content) book.title = vk::text::norm(clean_utf8(reinterpret_cast<const char*>(content.get())));
    if (!book.title.empty()) break;
  }
  std::map<std::string, std::string> hrefs;
  for (const xmlNode* item : elements(opf.get(), "item")) hrefs[attr(item, "id")] = attr(item, "href");
  // The spine, not the order of the items, decides the order of chapters. An entry that cannot be
  // resolved, read or reduced to text is left out and the rest of the book is kept.
  for (const xmlNode* ref : elements(opf.get(), "itemref")) {
    const auto href = hrefs.find(attr(ref, "idref"));
    if (href == hrefs.end()) continue;
    const auto member = resolve_member(package_path, href->second);
    if (!member) continue;
    const auto bytes = member_bytes(zip.get(), *member);
    if (!bytes) continue;
    HtmlContent page = html_content(*bytes);
    if (page.text.empty()) continue;
    EpubChapter chapter{page.heading.empty() ? page.title : page.heading, std::move(page.text), {}};
    for (const std::string& src : page.image_srcs) {
      // Resolved against the chapter and not the package, since the two may be in different
      // folders.
      const auto image = resolve_member(*member, src);
      if (!image) continue;
      // The type is told from the leading bytes, so the image need not be unpacked in full.
      const auto head = member_bytes(zip.get(), *image, 16);
      if (head && image_type(*head) &&
          std::find(chapter.images.begin(), chapter.images.end(), *image) == chapter.images.end()) {
        chapter.images.push_back(*image);
      }
    }
    book.chapters.push_back(std::move(chapter));
  }
  if (book.chapters.empty()) throw UnreadableSource("EPUB without readable chapters");
  return book;
}

// Each call has its own archive handle, so calls on different threads share no libzip state.
std::string read_zip_member_bytes(const std::filesystem::path& file, const std::string& member, size_t limit) {
  int code = 0;
  ZipHandle zip(zip_open(file.c_str(), ZIP_RDONLY, &code));
  if (!zip) throw FileError(file.string() + ": cannot open as a ZIP archive");
  auto bytes = member_bytes(zip.get(), member, limit);
  if (!bytes) throw FileError(file.string() + ": cannot read member " + member);
  // The explicit move is needed: *bytes is not a plain local variable, so returning it directly
  // would copy the string.
  return std::move(*bytes);
}

}  // namespace vk::builder
