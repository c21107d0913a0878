// The passage of a document that answers: a window around the densest cluster of the
// question's words, cut at line or sentence boundaries, with markup-only edges trimmed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vk/shard/shard_decoder.h"

namespace vk::realm::best {

// One occurrence of a question word in a document.
struct Match {
  int64_t position = 0;
  uint32_t term = 0;  // index into the question's terms
};

// The half-open window of at most `budget` positions inside [doc.start, doc.end) that
// holds the best cluster of `matches` (sorted by position; weighted by `term_weight`,
// each term counted once per cluster), starting after a paragraph, line or sentence
// break where one lies close enough before the cluster and ending at one where one lies
// after it. A document no longer than the budget is its own window.
struct Window {
  int64_t start = 0;
  int64_t end = 0;
};
Window choose_window(const vk::shard::ShardDecoder& shard, const vk::shard::DocRange& doc,
                     const std::vector<Match>& matches, const std::vector<double>& term_weight, int64_t budget);

// The text (valid UTF-8) without leading and trailing lines that carry no content: blank lines, title
// underlines and overlines, reStructuredText directives and comments (such as
// ".. SPDX-License-Identifier: …", ".. include:: …", ".. _label:"), lines of HTML tags
// only; Markdown heading marks are taken off the first line. White space stripped.
std::string trim_markup_edges(std::string_view text);

}  // namespace vk::realm::best
