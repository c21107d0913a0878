#include "passage_fit.h"

#include <algorithm>

#include "vk/text.h"

namespace vk::llm {

namespace {

size_t line_count(const std::string& s) {
  if (s.empty()) return 0;
  size_t n = 1;
  for (char c : s) n += c == '\n';
  return n;
}

// Removes whole lines from the end of `s`, at least one, until about `bytes` bytes are
// gone, keeping the first line. False when `s` has only one line.
bool cut_lines(std::string& s, size_t bytes) {
  size_t removed = 0;
  bool cut = false;
  for (;;) {
    size_t nl = s.rfind('\n');
    if (nl == std::string::npos) return cut;
    removed += s.size() - nl;
    s.resize(nl);
    cut = true;
    if (removed >= bytes) return true;
  }
}

}  // namespace

FittedPassages fit_passages(const std::vector<Passage>& passages,
                            const std::function<long(const std::vector<Passage>&)>& overflow, long context,
                            bool estimated) {
  FittedPassages out;
  out.passages = passages;
  size_t left_out = 0;
  for (;;) {
    long over = overflow(out.passages);
    if (over <= 0) break;
    Passage& last = out.passages.back();
    // A token is at least a byte of text: cutting a byte per token over never cuts much
    // more than needed, and takes a few rounds for text of longer tokens.
    if (!cut_lines(last.snippet, static_cast<size_t>(over))) {
      if (out.passages.size() == 1) return out;  // fits stays false
      out.passages.pop_back();
      ++left_out;
    }
  }
  out.fits = true;

  std::vector<std::string> parts;
  const size_t kept = out.passages.size();
  if (left_out == 1) parts.push_back("passage " + std::to_string(kept + 1) + " left out");
  if (left_out > 1)
    parts.push_back("passages " + std::to_string(kept + 1) + "\u2013" + std::to_string(passages.size()) + " left out");
  for (size_t i = 0; i < kept; ++i) {
    size_t now = line_count(out.passages[i].snippet), before = line_count(passages[i].snippet);
    if (now < before) {
      parts.push_back("passage " + std::to_string(i + 1) + " cut to " + std::to_string(now) + " of " +
                      std::to_string(before) + " lines");
    }
  }
  if (parts.empty()) return out;
  out.note = estimated ? "The passages were shortened to fit the model server's context, estimated at " +
                             vk::text::with_commas(context) + " tokens: "
                       : "The passages were shortened to fit the reader's context of " +
                             vk::text::with_commas(context) + " tokens: ";
  for (size_t i = 0; i < parts.size(); ++i) out.note += (i ? ", " : "") + parts[i];
  out.note += ".";
  return out;
}

long prompt_room(long context) { return context - std::min<long>(512, context / 4); }

}  // namespace vk::llm
