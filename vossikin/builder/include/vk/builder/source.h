// The source documents of a pack: which files under the source folder count, and what
// each gives (title, text, referenced images).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vk::builder {

enum class SourceKind { Text, Markdown, Rst, Html };

// By extension, case-insensitively: .txt, .md, .rst (also Sphinx's .rst.txt), .html, .htm.
std::optional<SourceKind> source_kind(const std::filesystem::path& file);

// The file name without its source extension ("guide.rst.txt" gives "guide").
std::string source_stem(const std::filesystem::path& file);

// Every source file under `root`, recursively, sorted by relative path (byte order). A
// symbolic link that leads outside `root` is left out and named to `skipped`.
std::vector<std::filesystem::path> find_source_files(
    const std::filesystem::path& root, const std::function<void(const std::string&)>& skipped = {});

struct SourceDocument {
  std::filesystem::path file;
  std::string title;  // the first heading, else the stem
  std::string text;   // valid UTF-8
  std::vector<std::string> image_targets;  // as written in the document
};

// Reads and reduces one source file. Throws vk::FileError when it cannot be read.
SourceDocument load_source_document(const std::filesystem::path& file);

// The PNG and JPEG files of a document: its image references that resolve to files
// inside `root`, then the images of the folder "<stem>.figures" beside it (sorted),
// each once, as canonical paths.
std::vector<std::filesystem::path> figure_files(const SourceDocument& doc, const std::filesystem::path& root);

// "png" or "jpeg" for bytes that start like such an image, else nothing.
std::optional<std::string> image_type(std::string_view bytes);

}  // namespace vk::builder
