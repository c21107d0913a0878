// What the pack builder takes from a source file: its text, its title (first heading)
// and the images it refers to. One function per source kind.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::builder {

// Where a heading was found (0-based line) and its text.
struct Heading {
  size_t line = 0;
  std::string text;
};

// The first ATX heading ("# Title", "## Title #"), outside fenced code blocks.
std::optional<Heading> markdown_heading(std::string_view text);

// The first reStructuredText section title: a line underlined (and perhaps overlined)
// by one repeated punctuation character at least as long as the title.
std::optional<Heading> rst_heading(std::string_view text);

// Image targets of Markdown image links: ![alt](target "title").
std::vector<std::string> markdown_image_targets(std::string_view text);

// Image targets of reStructuredText ".. image:: target" and ".. figure:: target".
std::vector<std::string> rst_image_targets(std::string_view text);

// An HTML page reduced to its readable text by libxml2's HTML parser.
struct HtmlContent {
  std::string title;                   // <title>, else the first <h1>; empty when neither
  std::string text;                    // block elements separated by line breaks
  std::vector<std::string> image_srcs;  // <img src>, in document order
};
HtmlContent html_content(std::string_view bytes);

// Text as valid UTF-8: a leading byte-order mark removed, every invalid byte replaced
// by U+FFFD.
std::string clean_utf8(std::string_view bytes);

}  // namespace vk::builder
