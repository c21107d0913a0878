// What the pack builder takes from a source file: its text, its title (first heading)
// and the images it refers to. One function per source kind.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vk/errors.h"

namespace vk::builder {

// The lines of a text, without their line breaks (a carriage return before one included).
std::vector<std::string_view> split_lines(std::string_view text);
// Spaces and tabs removed at both ends.
std::string_view trim_ascii(std::string_view s);

// A source file that gives no document: damaged, encrypted, without text. The message
// says why, for one line of the build's log.
struct UnreadableSource : vk::Error {
  using vk::Error::Error;
};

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

// An HTML page reduced to its readable text by libxml2's HTML parser: the main element
// (<main>, role=main or <article>) when there is one, and never the site's chrome
// (scripts, styles, navigation, banners, footers, asides, forms, elements whose role,
// class or id marks navigation, and the "#" or "¶" marks of headings).
struct HtmlContent {
  std::string title;                    // <title>, else the first <h1>; empty when neither
  std::string heading;                  // the first <h1> of the content
  std::string text;                     // block elements separated by line breaks
  std::vector<std::string> image_srcs;  // <img src>, in document order
};
HtmlContent html_content(std::string_view bytes);

// What the pages of one collection share in their <title>s: a suffix such as
// " — Site name" and whole titles that most pages carry.
struct HtmlTitles {
  std::string shared_suffix;
  std::set<std::string> generic;
};
// From the <title>s of a collection's pages: the suffix (after a separator such as
// " — ", " | " or " - ") and the whole titles shared by at least half of them (and by at
// least two).
HtmlTitles shared_title_parts(const std::vector<std::string>& titles);
// The page's title within its collection: <title> without the shared suffix, unless
// that leaves nothing or a title most pages carry; then the first <h1>.
std::string html_title(const HtmlContent& page, const HtmlTitles& collection);

// The text a reader sees in Markdown: no HTML comments, link reference definitions,
// heading marks, setext underlines or thematic breaks; links and images give their text,
// code spans their code; fenced and indented code kept line for line (without fences).
std::string markdown_reader_text(std::string_view text);

// The text a reader sees in reStructuredText: no comments (such as
// ".. SPDX-License-Identifier: ..."), targets (".. _label:"), substitution definitions,
// section adornments, directive options or directives that carry no text (include,
// toctree, image, ...); roles and references give their text; literal blocks and code
// blocks kept line for line.
std::string rst_reader_text(std::string_view text);

// A plain-text file's title: its first non-empty line when that is short (80 code
// points at most) and followed by a blank line or an underline; else nothing.
std::optional<std::string> plain_text_title(std::string_view text);

// Text as valid UTF-8: a leading byte-order mark removed, every invalid byte replaced
// by U+FFFD.
std::string clean_utf8(std::string_view bytes);

}  // namespace vk::builder
