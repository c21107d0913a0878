/*
 * Finds the documents in a folder, turns each into titled plain text, and locates the images that
 * go with them. The folder walk sorts files into sources and others by name alone, without opening
 * them; loading then picks a reader from the same source_kind test. Loaders keep image references
 * as written, and figure_files later resolves them against the document's folder, accepting only
 * images that stay inside the given root. Type and size checks work on the first bytes of an
 * image, so no pixels are decoded.
 */
#include "vk/builder/source.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>

#include "vk/builder/book_formats.h"
#include "vk/builder/extract.h"
#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/text.h"

namespace vk::builder {

namespace stdfs = std::filesystem;

namespace {

// Keeps the length unchanged, so an offset found in the lowered copy also fits the original;
// source_stem and html_file_title rely on this. The cast to unsigned char matters because
// std::tolower is undefined for negative values.
std::string lower_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The first bytes of a file, enough to recognise an image.
std::string file_head(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head(8, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Trims to what was read: a short file gives fewer bytes and one that cannot be opened gives an
  // empty string, which image_type then rejects.
  head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return head;
}

bool has_image_extension(const stdfs::path& file) {
  const std::string ext = lower_ascii(file.extension().string());
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg";
}

// Compares whole path components, so /data/books2 is not inside /data/books, as a plain string
// prefix would claim. Nothing is resolved here: both paths must already be canonical, or a ".." or
// a link could give a wrong answer. The root counts as inside itself.
bool is_inside(const stdfs::path& candidate, const stdfs::path& root) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

// A reference to a local file: no scheme, no absolute path; query and fragment dropped.
std::optional<std::string> local_target(std::string target) {
  if (target.empty() || target.front() == '/' || target.front() == '#') return std::nullopt;
  if (target.find(':') != std::string::npos) return std::nullopt;  // http:, data:, C:
  if (size_t cut = target.find_first_of("?#"); cut != std::string::npos) target.erase(cut);
  // A target such as "?page=2" is not empty at first but has nothing left once the query is cut.
  if (target.empty()) return std::nullopt;
  return target;
}

}  // namespace

std::optional<SourceKind> source_kind(const stdfs::path& file) {
  const std::string name = lower_ascii(file.filename().string());
  // Must come before the .txt test, or "guide.rst.txt" would be read as plain text.
  if (ends_with(name, ".rst.txt") || ends_with(name, ".rst")) return SourceKind::Rst;
  if (ends_with(name, ".txt")) return SourceKind::Text;
  if (ends_with(name, ".md")) return SourceKind::Markdown;
  if (ends_with(name, ".html") || ends_with(name, ".htm") || ends_with(name, ".xhtml")) return SourceKind::Html;
  if (ends_with(name, ".pdf")) return SourceKind::Pdf;
  if (ends_with(name, ".epub")) return SourceKind::Epub;
  return std::nullopt;
}

bool is_resource_file(const stdfs::path& file) {
  // Only the last extension counts, so "app.js.map" is judged as ".map".
  const std::string ext = lower_ascii(file.extension().string());
  for (std::string_view e : {".png", ".jpg", ".jpeg", ".gif", ".svg", ".webp", ".ico", ".bmp", ".css", ".js", ".mjs",
                             ".map", ".woff", ".woff2", ".ttf", ".otf", ".eot"}) {
    if (ext == e) return true;
  }
  return false;
}

std::string source_stem(const stdfs::path& file) {
  const std::string name = file.filename().string();
  const std::string lower = lower_ascii(name);
  // The double extension is tried first, so "Guide.RST.TXT" gives "Guide" and not "Guide.RST". The
  // length test keeps a file named just ".txt" from getting an empty stem. Matching uses the
  // lowered name, but the result keeps the original case.
  for (std::string_view ext : {".rst.txt", ".txt", ".md", ".rst", ".html", ".htm", ".xhtml", ".pdf", ".epub"}) {
    if (ends_with(lower, ext) && name.size() > ext.size()) return name.substr(0, name.size() - ext.size());
  }
  return file.stem().string();
}

namespace {

// Figures reference folder "<stem>.figures": its images are resources, not strangers.
bool in_figures_folder(const stdfs::path& file);

}  // namespace

// Throws FileError when the root is not a folder or the walk fails, rather than returning a
// partial list. Folders reached through links are not entered, which is the iterator's default.
// The callback may be empty; it hears only of skipped links that look like sources, while other
// outside links are dropped silently.
CollectionFiles find_collection_files(const stdfs::path& root, const std::function<void(const std::string&)>& skipped) {
  std::error_code ec;
  if (!stdfs::is_directory(root, ec)) {
    throw FileError(root.string() + (stdfs::exists(root, ec) ? ": not a folder; name the folder of documents to pack"
                                                             : ": no such folder"));
  }
  // Link targets are compared in canonical form below, so the root needs the same form; otherwise
  // a root that is itself reached through a link would seem to contain none of them.
  const stdfs::path canonical_root = stdfs::weakly_canonical(root, ec);
  std::vector<std::pair<std::string, stdfs::path>> sources, others;
  for (auto it = stdfs::recursive_directory_iterator(root, stdfs::directory_options::skip_permission_denied, ec);
       it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) throw FileError(root.string() + ": " + ec.message());
    const std::string name = it->path().filename().string();
    if (!name.empty() && name.front() == '.') {
      // Skipping the entry alone would still walk into a hidden folder, so recursion is turned off
      // too.
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    const bool source = source_kind(it->path()).has_value();
    // The source test wins: a .txt file inside a ".figures" folder is still packed as a document,
    // while an image or stylesheet appears in neither list.
    if (!source && (is_resource_file(it->path()) || in_figures_folder(it->path()))) continue;
    if (it->is_symlink(ec)) {
      // A link may lead anywhere on the machine; only what stays in the folder is packed.
      std::error_code e;
      const stdfs::path target = stdfs::weakly_canonical(it->path(), e);
      if (e || !is_inside(target, canonical_root)) {
        if (source && skipped)
          skipped("skipped " + it->path().string() + ": a link to " + (e ? std::string("nowhere") : target.string()) +
                  ", outside the source folder");
        continue;
      }
    }
    (source ? sources : others).emplace_back(it->path().lexically_relative(root).generic_string(), it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop simply stops and the
  // error has to be picked up here.
  if (ec) throw FileError(root.string() + ": " + ec.message());
  // Sorts on the path relative to the root, with forward slashes, so the result does not depend on
  // the order in which the file system lists entries.
  auto in_order = [](std::vector<std::pair<std::string, stdfs::path>>& found) {
    std::sort(found.begin(), found.end());
    std::vector<stdfs::path> files;
    files.reserve(found.size());
    for (auto& f : found) files.push_back(std::move(f.second));
    return files;
  };
  return CollectionFiles{in_order(sources), in_order(others)};
}

namespace {

// Figures reference folder "<stem>.figures": its images are resources, not strangers.
bool in_figures_folder(const stdfs::path& file) {
  // Looks at the direct parent only, and the case must match: "a.figures/x.dat" qualifies,
  // "a.figures/sub/x.dat" does not.
  return ends_with(file.parent_path().filename().string(), ".figures");
}

// Bytes are cleaned to valid UTF-8 once, and the heading, image targets and text are all taken
// from that same string. The title stays empty when no heading is found; load_source_documents
// then fills it from the file name.
SourceDocument text_document(const stdfs::path& file, SourceKind kind, const std::string& bytes) {
  SourceDocument doc;
  doc.file = file;
  const std::string raw = clean_utf8(bytes);
  std::optional<Heading> heading;
  switch (kind) {
    case SourceKind::Markdown:
      heading = markdown_heading(raw);
      doc.image_targets = markdown_image_targets(raw);
      doc.text = markdown_reader_text(raw);
      break;
    case SourceKind::Rst:
      heading = rst_heading(raw);
      doc.image_targets = rst_image_targets(raw);
      doc.text = rst_reader_text(raw);
      break;
    default:
      if (auto title = plain_text_title(raw)) heading = Heading{0, *title};
      doc.image_targets = markdown_image_targets(raw);
      doc.text = std::string(vk::text::strip(raw));
      break;
  }
  if (heading) doc.title = std::move(heading->text);
  return doc;
}

// A book longer than this (in bytes of text) becomes one document per chapter.
constexpr size_t kLongBook = size_t{1} << 20;

// Gives at least one document even for a book without chapters: the total is then 0 and the
// single-document branch runs. The limit is inclusive, so a book of exactly 1048576 bytes stays
// whole; the blank lines put between chapters are not counted.
std::vector<SourceDocument> epub_documents(const stdfs::path& file) {
  EpubBook book = read_epub(file);
  const std::string title = book.title.empty() ? clean_utf8(source_stem(file)) : book.title;
  size_t total = 0;
  for (const EpubChapter& c : book.chapters) total += c.text.size();
  std::vector<SourceDocument> docs;
  if (total <= kLongBook) {
    SourceDocument doc;
    doc.file = file;
    doc.title = title;
    for (EpubChapter& c : book.chapters) {
      if (!doc.text.empty()) doc.text += "\n\n";
      doc.text += c.text;
      for (std::string& image : c.images) doc.image_members.push_back(std::move(image));
    }
    docs.push_back(std::move(doc));
    return docs;
  }
  // A chapter without a title of its own, or one that repeats the book's, is named by its position
  // among all chapters: the third becomes "part 3" even when the first two have titles. Each
  // document keeps only its own chapter's images.
  for (size_t i = 0; i < book.chapters.size(); ++i) {
    EpubChapter& c = book.chapters[i];
    SourceDocument doc;
    doc.file = file;
    doc.title =
        title + " \xe2\x80\x94 " + (c.title.empty() || c.title == title ? "part " + std::to_string(i + 1) : c.title);
    doc.text = std::move(c.text);
    doc.image_members = std::move(c.images);
    docs.push_back(std::move(doc));
  }
  return docs;
}

}  // namespace

std::vector<stdfs::path> find_source_files(const stdfs::path& root,
                                           const std::function<void(const std::string&)>& skipped) {
  return find_collection_files(root, skipped).sources;
}

std::vector<stdfs::path> find_other_files(const stdfs::path& root) { return find_collection_files(root).others; }

// Returns one document for every kind but a long EPUB, and never an empty list. A file with an
// unknown extension is read as plain text. EPUB returns early because it reads the file itself and
// sets its own titles.
std::vector<SourceDocument> load_source_documents(const stdfs::path& file, const HtmlTitles& html_titles) {
  const SourceKind kind = source_kind(file).value_or(SourceKind::Text);
  if (kind == SourceKind::Epub) return epub_documents(file);
  const std::string bytes = vk::fs::read_file(file);
  SourceDocument doc;
  if (kind == SourceKind::Html) {
    HtmlContent page = html_content(bytes);
    doc.file = file;
    // The title is worked out before the text is moved out of the page, since html_title is given
    // the whole page.
    doc.title = html_title(page, html_titles);
    doc.text = std::move(page.text);
    doc.image_targets = std::move(page.image_srcs);
  } else if (kind == SourceKind::Pdf) {
    PdfContent pdf = pdf_content(bytes);
    doc.file = file;
    doc.title = std::move(pdf.title);
    doc.text = std::move(pdf.text);
  } else {
    doc = text_document(file, kind, bytes);
  }
  if (doc.title.empty()) doc.title = clean_utf8(source_stem(file));
  std::vector<SourceDocument> docs;
  docs.push_back(std::move(doc));
  return docs;
}

// For a book split by chapter this gives only the first chapter. Calling front() is valid because
// the list always holds a document.
SourceDocument load_source_document(const stdfs::path& file) { return std::move(load_source_documents(file).front()); }

std::string html_file_title(const stdfs::path& file) {
  // The head is enough: cut after the first </title>.
  std::ifstream in(file, std::ios::binary);
  std::string head(64 * 1024, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  const std::string lower = lower_ascii(head);
  const size_t end = lower.find("</title>");
  if (end == std::string::npos) return {};
  // The closing tag is 8 characters long, so the cut keeps it whole. A title that does not end
  // within the first 64 KiB gives an empty string, with no fallback to the file name.
  head.resize(end + 8);
  return html_content(head).title;
}

std::optional<std::string> image_type(std::string_view bytes) {
  if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "png";
  if (bytes.substr(0, 3) == "\xff\xd8\xff") return "jpeg";
  return std::nullopt;
}

// Reads width and height, in that order, from the leading bytes alone; nullopt means an unknown
// type, a damaged header or a head that ends too early. Bytes go through unsigned char so that
// values from 0x80 up are not sign-extended.
std::optional<std::pair<int, int>> image_dimensions(std::string_view head) {
  auto byte = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(head[i])); };
  auto be16 = [&](size_t i) { return static_cast<int>((byte(i) << 8) | byte(i + 1)); };
  const auto type = image_type(head);
  if (type == "png") {
    // After the 8-byte signature come a 4-byte length and the chunk name at 12, then width at 16
    // and height at 20, so 24 bytes are needed. Values are capped at 2^30 to fit an int.
    if (head.size() < 24 || head.substr(12, 4) != "IHDR") return std::nullopt;
    const auto be32 = [&](size_t i) {
      return static_cast<long long>((byte(i) << 24) | (byte(i + 1) << 16) | (byte(i + 2) << 8) | byte(i + 3));
    };
    return std::pair<int, int>(static_cast<int>(std::min(be32(16), 1LL << 30)),
                               static_cast<int>(std::min(be32(20), 1LL << 30)));
  }
  if (type != "jpeg") return std::nullopt;
  // Segments after SOI: FF, marker, length; the frame header (SOF0-SOF15 but DHT, JPG
  // and DAC) holds height then width.
  size_t at = 2;
  // Nine bytes reach from the marker to the end of the width: marker 2, length 2, precision 1,
  // height 2, width 2.
  while (at + 9 <= head.size()) {
    if (byte(at) != 0xFF) return std::nullopt;
    const unsigned marker = byte(at + 1);
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      return std::pair<int, int>(be16(at + 7), be16(at + 5));
    }
    // At the end of the image or the start of scan data there are no more segments to step
    // through.
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;
    // The length counts its own two bytes but not the marker. A first segment at 2 with length 16
    // puts the next marker at 2 + 2 + 16 = 20. Even a zero length moves on by 2, so the loop ends.
    at += 2 + static_cast<size_t>(be16(at + 2));
  }
  return std::nullopt;
}

// With a member name, file is the archive that holds the image; without one, it is the image. JPEG
// metadata can push the frame header far into the file, hence a much larger head than image_type
// needs.
std::string image_head(const stdfs::path& file, const std::string& member) {
  constexpr size_t kHead = 64 * 1024;
  if (!member.empty()) return read_zip_member_bytes(file, member, kHead);
  std::ifstream in(file, std::ios::binary);
  std::string head(kHead, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return head;
}

// Images named in the text come first, in order of mention, then those of the ".figures" folder
// sorted by path. The given root must already be canonical, as is_inside compares it with resolved
// paths.
std::vector<stdfs::path> figure_files(const SourceDocument& doc, const stdfs::path& canonical_root) {
  std::error_code ec;
  std::vector<stdfs::path> out;
  auto consider = [&](const stdfs::path& candidate) {
    std::error_code e;
    const stdfs::path resolved = stdfs::weakly_canonical(candidate, e);
    // weakly_canonical accepts paths that do not exist, so existence is checked apart. Because the
    // path is resolved first, neither "../" nor a link can lead out of the root.
    if (e || !stdfs::is_regular_file(resolved, e) || !is_inside(resolved, canonical_root)) return;
    if (!has_image_extension(resolved) || !image_type(file_head(resolved))) return;
    // Duplicates are judged by resolved path, so an image both mentioned and lying in the figures
    // folder is listed once.
    if (std::find(out.begin(), out.end(), resolved) == out.end()) out.push_back(resolved);
  };
  const stdfs::path base = doc.file.parent_path();
  for (const std::string& target : doc.image_targets) {
    if (auto local = local_target(target)) consider(base / stdfs::path(*local));
  }
  const stdfs::path folder = base / (source_stem(doc.file) + ".figures");
  if (stdfs::is_directory(folder, ec)) {
    std::vector<stdfs::path> images;
    for (const auto& entry : stdfs::directory_iterator(folder, ec)) images.push_back(entry.path());
    std::sort(images.begin(), images.end());
    for (const auto& image : images) consider(image);
  }
  return out;
}

}  // namespace vk::builder
