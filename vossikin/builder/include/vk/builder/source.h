// The source documents of a pack: which files under the source folder count, and what
// each gives (title, text, referenced images).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vk/builder/extract.h"

namespace vk::builder {

enum class SourceKind { Text, Markdown, Rst, Html, Pdf, Epub };

// By extension, case-insensitively: .txt, .md, .rst (also Sphinx's .rst.txt), .html,
// .htm, .xhtml, .pdf, .epub.
std::optional<SourceKind> source_kind(const std::filesystem::path& file);

// Files that only serve documents (images, style sheets, scripts, fonts): not sources,
// and not worth a line when skipped.
bool is_resource_file(const std::filesystem::path& file);

// The file name without its source extension ("guide.rst.txt" gives "guide").
std::string source_stem(const std::filesystem::path& file);

// Every source file under `root`, recursively, sorted by relative path (byte order).
// Hidden files and folders (names that begin with a dot) are left out, and so is a
// symbolic link that leads outside `root`, named to `skipped`.
std::vector<std::filesystem::path> find_source_files(const std::filesystem::path& root,
                                                     const std::function<void(const std::string&)>& skipped = {});

// The files under `root` that are neither sources nor resources, in the same order.
std::vector<std::filesystem::path> find_other_files(const std::filesystem::path& root);

// Both at once, from one walk of the folder.
struct CollectionFiles {
  std::vector<std::filesystem::path> sources;
  std::vector<std::filesystem::path> others;
};
CollectionFiles find_collection_files(const std::filesystem::path& root,
                                      const std::function<void(const std::string&)>& skipped = {});

struct SourceDocument {
  std::filesystem::path file;
  std::string title;                       // the first heading (PDF, EPUB: the stored title), else the stem
  std::string text;                        // valid UTF-8, as a reader sees it
  std::vector<std::string> image_targets;  // as written in the document
  std::vector<std::string> image_members;  // EPUB: members of `file` that are images
};

// Reads and reduces one source file: one document, or one per chapter of a very long
// EPUB book. `html_titles` is what the collection's HTML titles share. Throws
// vk::FileError when the file cannot be read, UnreadableSource when it gives nothing.
std::vector<SourceDocument> load_source_documents(const std::filesystem::path& file,
                                                  const HtmlTitles& html_titles = {});
// The first document of a source file.
SourceDocument load_source_document(const std::filesystem::path& file);

// The <title> of an HTML file, read from its head only; empty when it has none.
std::string html_file_title(const std::filesystem::path& file);

// The PNG and JPEG files of a document: its image references that resolve to files
// inside `root` (a canonical path, as weakly_canonical gives it: called once per
// document, the builder resolves it once), then the images of the folder
// "<stem>.figures" beside it (sorted), each once, as canonical paths.
std::vector<std::filesystem::path> figure_files(const SourceDocument& doc, const std::filesystem::path& root);

// "png" or "jpeg" for bytes that start like such an image, else nothing.
std::optional<std::string> image_type(std::string_view bytes);

// Width and height of a PNG or JPEG image from its first bytes (the PNG header, or the
// JPEG markers up to the frame header); nothing when they do not tell.
std::optional<std::pair<int, int>> image_dimensions(std::string_view head);

// The first bytes of a file (or of an EPUB member), enough for image_type and
// image_dimensions.
std::string image_head(const std::filesystem::path& file, const std::string& member = {});

}  // namespace vk::builder
