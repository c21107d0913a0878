#include "passage_window.h"

#include <algorithm>

#include "vk/text.h"

namespace vk::realm::best {

namespace {

// The share of the window the cluster of matches may take; the rest is context.
constexpr int64_t kClusterShareNum = 2, kClusterShareDen = 3;

bool is_space_token(std::string_view token) {
  size_t at = 0;
  return !token.empty() && vk::text::is_space(vk::text::next_code_point(token, at));
}

bool is_break(std::string_view token) { return token.find('\n') != std::string_view::npos; }

bool ends_sentence(std::string_view token) {
  return !token.empty() && (token.back() == '.' || token.back() == '?' || token.back() == '!');
}

// The densest cluster: the run of matches spanning at most `span` positions whose
// distinct terms weigh most (more matches break ties, then the earlier run).
std::pair<int64_t, int64_t> densest_cluster(const std::vector<Match>& matches, const std::vector<double>& weight,
                                            int64_t span) {
  std::vector<int> in_window(weight.size(), 0);
  double value = 0;
  double best_value = -1;
  size_t best_first = 0, best_last = 0, first = 0;
  for (size_t last = 0; last < matches.size(); ++last) {
    if (in_window[matches[last].term]++ == 0) value += weight[matches[last].term];
    while (matches[last].position - matches[first].position >= span) {
      if (--in_window[matches[first].term] == 0) value -= weight[matches[first].term];
      ++first;
    }
    const double scored = value + 1e-4 * static_cast<double>(last - first + 1);
    if (scored > best_value + 1e-9) {
      best_value = scored;
      best_first = first;
      best_last = last;
    }
  }
  return {matches[best_first].position, matches[best_last].position};
}

}  // namespace

Window choose_window(const vk::shard::ShardDecoder& shard, const vk::shard::DocRange& listed,
                     const std::vector<Match>& matches, const std::vector<double>& term_weight, int64_t budget) {
  budget = std::max<int64_t>(budget, 1);
  // A damaged shard may list documents past its stream: only the stream can be read.
  vk::shard::DocRange doc = listed;
  doc.end = std::clamp<int64_t>(doc.end, 0, shard.total());
  doc.start = std::clamp<int64_t>(doc.start, 0, doc.end);
  if (doc.end - doc.start <= budget) return {doc.start, doc.end};
  int64_t first = doc.start, last = doc.start;
  if (!matches.empty()) {
    std::tie(first, last) = densest_cluster(matches, term_weight, budget * kClusterShareNum / kClusterShareDen);
  }
  auto token = [&](int64_t p) { return shard.token_at(p); };

  // Start: the nearest paragraph break before the cluster within the context budget,
  // else the nearest line break, else the nearest sentence end, else the cluster itself.
  const int64_t before = (budget - (last + 1 - first)) / 3;
  const int64_t lowest = std::max(doc.start, first - before);
  int64_t paragraph = -1, line = -1, sentence = -1;
  for (int64_t p = first; p >= lowest && paragraph < 0; --p) {
    if (p == doc.start) {
      paragraph = p;
      break;
    }
    const std::string_view previous = token(p - 1);
    if (is_break(previous)) {
      if (std::count(previous.begin(), previous.end(), '\n') >= 2) paragraph = p;
      if (line < 0) line = p;
    } else if (sentence < 0 && p - 2 >= doc.start && is_space_token(previous) && ends_sentence(token(p - 2))) {
      sentence = p;
    }
  }
  const int64_t start = paragraph >= 0 ? paragraph : line >= 0 ? line : sentence >= 0 ? sentence : first;

  // End: the last line break, else the last sentence end, that keeps the cluster.
  const int64_t highest = std::min(doc.end, start + budget);
  if (highest == doc.end) return {start, highest};
  int64_t end = -1;
  for (int64_t p = highest - 1; p > last && end < 0; --p) {
    if (is_break(token(p))) end = p;
  }
  for (int64_t p = highest; p > last + 1 && end < 0; --p) {
    if (ends_sentence(token(p - 1))) end = p;
  }
  return {start, end >= 0 ? end : highest};
}

namespace {

std::string_view trim_spaces(std::string_view line) {
  const size_t a = line.find_first_not_of(" \t\r");
  if (a == std::string_view::npos) return {};
  const size_t b = line.find_last_not_of(" \t\r");
  return line.substr(a, b - a + 1);
}

// A title's underline or overline: one punctuation character repeated.
bool is_adornment(std::string_view line) {
  static constexpr std::string_view kAdornments = "=-~^*#+`:'\"._";
  if (line.size() < 2 || kAdornments.find(line[0]) == std::string_view::npos) return false;
  return line.find_first_not_of(line[0]) == std::string_view::npos;
}

// ".. name:: …", ".. _label:", ".. |sub| …", ".. SPDX-License-Identifier: …", or a bare "..".
bool is_directive_or_comment(std::string_view line) {
  if (line == "..") return true;
  if (line.substr(0, 3) != ".. ") return false;
  const std::string_view rest = line.substr(3);
  if (rest.find("::") != std::string_view::npos) return true;
  if (!rest.empty() && (rest[0] == '_' || rest[0] == '|')) return true;
  return rest.substr(0, 24) == "SPDX-License-Identifier:";
}

// Nothing but HTML tags.
bool is_markup_only(std::string_view line) {
  while (!line.empty()) {
    if (line[0] != '<') return false;
    const size_t close = line.find('>');
    if (close == std::string_view::npos) return false;
    line = trim_spaces(line.substr(close + 1));
  }
  return true;
}

bool is_noise(std::string_view line) {
  line = trim_spaces(line);
  return line.empty() || is_adornment(line) || is_directive_or_comment(line) || is_markup_only(line);
}

}  // namespace

std::string trim_markup_edges(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= text.size();) {
    const size_t nl = text.find('\n', at);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  size_t first = 0, last = lines.size();
  while (first < last && is_noise(lines[first])) ++first;
  while (last > first && is_noise(lines[last - 1])) --last;
  if (first == last) return "";
  std::string out;
  for (size_t i = first; i < last; ++i) {
    std::string_view line = lines[i];
    if (i == first) {
      // "## Heading" → "Heading"
      const std::string_view trimmed = trim_spaces(line);
      const size_t marks = trimmed.find_first_not_of('#');
      if (marks > 0 && marks != std::string_view::npos && trimmed[marks] == ' ')
        line = trim_spaces(trimmed.substr(marks));
    }
    if (i > first) out += '\n';
    out.append(line);
  }
  // Vocabulary text is valid UTF-8, so only the ends need reading.
  return std::string(vk::text::strip_ends(out));
}

}  // namespace vk::realm::best
