// Small documents that tests write for themselves: a PDF of text pages (plain or
// encrypted), an EPUB book and the head of a PNG image of a given size.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::builder::testing {

// Writes `bytes` to `file`, making its folders first.
void put(const std::filesystem::path& file, std::string_view bytes);

// A PDF whose pages hold these lines in Helvetica (ASCII text), with an optional title
// in its document information.
std::string tiny_pdf(const std::vector<std::vector<std::string>>& pages, const std::string& title = {});
// The same, encrypted by the standard security handler (RC4, 40-bit key). With an empty
// user password any reader opens it (the owner password only restricts copying and
// printing); with another, it cannot be read without that password.
std::string encrypted_pdf(const std::vector<std::vector<std::string>>& pages, const std::string& user_password,
                          const std::string& owner_password, const std::string& title = {});

struct EpubChapterSource {
  std::string file;   // member name under OEBPS/
  std::string xhtml;  // the chapter's body markup
};
// An EPUB 3 book: container, package with dc:title, the chapters in spine order (listed
// in the manifest in reverse, so that only the spine gives the order) and the images as
// members under OEBPS/.
void write_epub(const std::filesystem::path& file, const std::string& title,
                const std::vector<EpubChapterSource>& chapters,
                const std::vector<std::pair<std::string, std::string>>& images = {});

// A PNG signature and header chunk for an image of this size, then a few bytes.
std::string png_of_size(int width, int height, const std::string& tail = "pixels");

}  // namespace vk::builder::testing
