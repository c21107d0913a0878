#include "vk/builder/source.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>

#include "vk/builder/extract.h"
#include "vk/errors.h"
#include "vk/fs.h"

namespace vk::builder {

namespace stdfs = std::filesystem;

namespace {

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
  head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return head;
}

bool has_image_extension(const stdfs::path& file) {
  const std::string ext = lower_ascii(file.extension().string());
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg";
}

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
  if (target.empty()) return std::nullopt;
  return target;
}

}  // namespace

std::optional<SourceKind> source_kind(const stdfs::path& file) {
  const std::string name = lower_ascii(file.filename().string());
  if (ends_with(name, ".rst.txt") || ends_with(name, ".rst")) return SourceKind::Rst;
  if (ends_with(name, ".txt")) return SourceKind::Text;
  if (ends_with(name, ".md")) return SourceKind::Markdown;
  if (ends_with(name, ".html") || ends_with(name, ".htm")) return SourceKind::Html;
  return std::nullopt;
}

std::string source_stem(const stdfs::path& file) {
  const std::string name = file.filename().string();
  const std::string lower = lower_ascii(name);
  for (std::string_view ext : {".rst.txt", ".txt", ".md", ".rst", ".html", ".htm"}) {
    if (ends_with(lower, ext) && name.size() > ext.size()) return name.substr(0, name.size() - ext.size());
  }
  return file.stem().string();
}

std::vector<stdfs::path> find_source_files(const stdfs::path& root,
                                           const std::function<void(const std::string&)>& skipped) {
  std::error_code ec;
  if (!stdfs::is_directory(root, ec)) throw FileError(root.string() + ": not a directory");
  const stdfs::path canonical_root = stdfs::weakly_canonical(root, ec);
  std::vector<std::pair<std::string, stdfs::path>> found;
  for (auto it = stdfs::recursive_directory_iterator(root, stdfs::directory_options::skip_permission_denied, ec);
       it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) throw FileError(root.string() + ": " + ec.message());
    if (!it->is_regular_file(ec) || !source_kind(it->path())) continue;
    if (it->is_symlink(ec)) {
      // A link may lead anywhere on the machine; only what stays in the folder is packed.
      std::error_code e;
      const stdfs::path target = stdfs::weakly_canonical(it->path(), e);
      if (e || !is_inside(target, canonical_root)) {
        if (skipped) skipped("skipped " + it->path().string() + ": a link to " + (e ? std::string("nowhere") : target.string()) + ", outside the source folder");
        continue;
      }
    }
    found.emplace_back(it->path().lexically_relative(root).generic_string(), it->path());
  }
  if (ec) throw FileError(root.string() + ": " + ec.message());
  std::sort(found.begin(), found.end());
  std::vector<stdfs::path> files;
  files.reserve(found.size());
  for (auto& f : found) files.push_back(std::move(f.second));
  return files;
}

SourceDocument load_source_document(const stdfs::path& file) {
  SourceDocument doc;
  doc.file = file;
  const std::string bytes = vk::fs::read_file(file);
  std::optional<Heading> heading;
  switch (source_kind(file).value_or(SourceKind::Text)) {
    case SourceKind::Html: {
      HtmlContent page = html_content(bytes);
      doc.text = std::move(page.text);
      doc.title = std::move(page.title);
      doc.image_targets = std::move(page.image_srcs);
      break;
    }
    case SourceKind::Markdown:
      doc.text = clean_utf8(bytes);
      heading = markdown_heading(doc.text);
      doc.image_targets = markdown_image_targets(doc.text);
      break;
    case SourceKind::Rst:
      doc.text = clean_utf8(bytes);
      heading = rst_heading(doc.text);
      doc.image_targets = rst_image_targets(doc.text);
      break;
    case SourceKind::Text: {
      // Plain text may use either heading style; the earlier one counts.
      doc.text = clean_utf8(bytes);
      auto md = markdown_heading(doc.text);
      auto rst = rst_heading(doc.text);
      heading = (md && (!rst || md->line <= rst->line)) ? md : rst;
      doc.image_targets = markdown_image_targets(doc.text);
      break;
    }
  }
  if (heading) doc.title = std::move(heading->text);
  if (doc.title.empty()) doc.title = clean_utf8(source_stem(file));
  return doc;
}

std::optional<std::string> image_type(std::string_view bytes) {
  if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "png";
  if (bytes.substr(0, 3) == "\xff\xd8\xff") return "jpeg";
  return std::nullopt;
}

std::vector<stdfs::path> figure_files(const SourceDocument& doc, const stdfs::path& root) {
  std::error_code ec;
  const stdfs::path canonical_root = stdfs::weakly_canonical(root, ec);
  std::vector<stdfs::path> out;
  auto consider = [&](const stdfs::path& candidate) {
    std::error_code e;
    const stdfs::path resolved = stdfs::weakly_canonical(candidate, e);
    if (e || !stdfs::is_regular_file(resolved, e) || !is_inside(resolved, canonical_root)) return;
    if (!has_image_extension(resolved) || !image_type(file_head(resolved))) return;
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
