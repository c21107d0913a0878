// The text a reader sees in Markdown, reStructuredText and plain-text sources: markup
// that only steers rendering is dropped, code and literal blocks are kept as written.
#include <algorithm>
#include <cctype>

#include "vk/builder/extract.h"
#include "vk/text.h"

namespace vk::builder {

namespace {

// A tab counts as four flat, not to the next tab stop, so a blank and a tab give 5. The result is
// an indent to compare with limits, not an offset into the line.
size_t indent_of(std::string_view line) {
  size_t n = 0;
  for (char c : line) {
    if (c == ' ')
      ++n;
    else if (c == '\t')
      n += 4;
    else
      break;
  }
  return n;
}

bool blank(std::string_view line) { return trim_ascii(line).empty(); }

// One punctuation character repeated (at least twice), from the margin.
bool adornment(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  // Two characters are the minimum, so a lone dash or star is still text. The cast keeps bytes
  // above 127, as in UTF-8 text, from reaching ispunct as negative values.
  if (line.size() < 2 || !std::ispunct(static_cast<unsigned char>(line.front()))) return false;
  return std::all_of(line.begin(), line.end(), [c = line.front()](char x) { return x == c; });
}

// Finds the bracket that closes the one at `open`, counting nesting; npos when none.
size_t closing(std::string_view s, size_t open, char o, char c) {
  // The bracket at `open` is counted by the loop itself, so `open` must point at an `o`. In "[a
  // [b] c]" from 0 the depth goes 1, 2, 1, 0 and the result is 8.
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == o)
      ++depth;
    else if (s[i] == c && --depth == 0)
      return i;
  }
  return std::string_view::npos;
}

void append_lines(std::string& out, const std::vector<std::string>& lines) {
  // Runs of blank lines become one; no blank lines at either end.
  bool pending_blank = false;
  for (const std::string& line : lines) {
    if (blank(line)) {
      // The break is only noted here and written before the next line that has text, which is why
      // none is left at the end. The lines "", "a", "", "", "b", "" give "a", one blank line, "b".
      // Blank lines inside code are reduced the same way.
      pending_blank = !out.empty();
      continue;
    }
    if (!out.empty()) out += pending_blank ? "\n\n" : "\n";
    pending_blank = false;
    out += line;
  }
}

// Markdown inline markup: links and images give their text, code spans their code,
// strong emphasis its words.
std::string markdown_inline(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // A code span opens with a run of backticks and closes at the next run of that length, so
    // "``a`b``" gives "a`b". Its content is copied before the other rules see it, which keeps
    // brackets and stars in code.
    if (s[i] == '`') {
      size_t run = s.find_first_not_of('`', i);
      if (run == std::string_view::npos) run = s.size();
      const std::string_view fence = s.substr(i, run - i);
      const size_t close = s.find(fence, run);
      if (close != std::string_view::npos) {
        out += s.substr(run, close - run);
        i = close + fence.size();
        continue;
      }
      // Without a closing run the backticks are plain text. The whole run is passed at once, so
      // that its tail is not tried again as a shorter fence.
      out += fence;
      i = run;
      continue;
    }
    const bool image = s[i] == '!' && i + 1 < s.size() && s[i + 1] == '[';
    if (s[i] == '[' || image) {
      const size_t open = image ? i + 1 : i;
      const size_t close = closing(s, open, '[', ']');
      // Brackets are a link only when a target or a label follows directly; "[x] done" stays as
      // written.
      if (close != std::string_view::npos && close + 1 < s.size() && (s[close + 1] == '(' || s[close + 1] == '[')) {
        // Parentheses are matched with nesting because a target may contain a pair of its own; a
        // reference label ends at the first bracket.
        const size_t end = s[close + 1] == '(' ? closing(s, close + 1, '(', ')') : s.find(']', close + 1);
        if (end != std::string_view::npos) {
          // The link text is reduced in turn, so an image inside a link works:
          // "[![logo](a.png)](b)" gives "logo". Each call gets a shorter string, so the recursion
          // ends.
          out += markdown_inline(s.substr(open + 1, close - open - 1));
          i = end + 1;
          continue;
        }
      }
    }
    // The marks are dropped wherever they stand, with no search for a partner. A single star or
    // underscore stays.
    if (s.substr(i, 2) == "**" || s.substr(i, 2) == "__") {
      i += 2;
      continue;
    }
    out += s[i++];
  }
  return out;
}

// Matches lines such as "[id]: target", which define a link and show nothing. The label must not
// be empty, and an indent of four or more makes the line code instead.
bool reference_definition(std::string_view line) {
  const std::string_view t = trim_ascii(line);
  if (indent_of(line) > 3 || t.empty() || t.front() != '[') return false;
  const size_t close = t.find("]:");
  return close != std::string_view::npos && close > 1;
}

}  // namespace

// Works line by line with two states that outlast a line: an open code fence and an open HTML
// comment. The fence is tested first, so comment marks inside code are kept as text.
std::string markdown_reader_text(std::string_view text) {
  std::vector<std::string> out;
  std::string_view fence;
  bool in_comment = false;
  const auto lines = split_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const std::string_view body = trim_ascii(line);
    if (!fence.empty()) {
      // The closing line must consist of the fence character alone and be at least as long as the
      // opening run, so a "```" line inside a "````" block is content. An unclosed fence keeps the
      // rest of the document as code.
      if (body.substr(0, fence.size()) == fence && body.find_first_not_of(fence.front()) == std::string_view::npos) {
        fence = {};
      } else {
        out.emplace_back(line);
      }
      continue;
    }
    if (!in_comment && indent_of(line) <= 3 && (body.substr(0, 3) == "```" || body.substr(0, 3) == "~~~")) {
      // Only the run itself is remembered: "```cpp" gives "```". For a bare fence the search
      // returns npos, and substr then takes the whole line.
      fence = body.substr(0, body.find_first_not_of(body.front()));
      continue;
    }
    // HTML comments, also across lines.
    std::string kept;
    // One line may hold several comments or parts of them. "a <!-- x --> b <!-- y" leaves "a  b "
    // and in_comment set, so the next line is read as comment text until "-->".
    std::string_view rest = line;
    while (!rest.empty()) {
      if (in_comment) {
        const size_t end = rest.find("-->");
        if (end == std::string_view::npos) {
          rest = {};
          break;
        }
        rest.remove_prefix(end + 3);
        in_comment = false;
      } else {
        const size_t begin = rest.find("<!--");
        if (begin == std::string_view::npos) {
          kept += rest;
          break;
        }
        kept += rest.substr(0, begin);
        rest.remove_prefix(begin + 4);
        in_comment = true;
      }
    }
    // A line that held nothing but a comment disappears, while a line that was empty in the source
    // goes on as a blank line and still separates paragraphs. The size comparison tells the two
    // apart.
    const bool only_comment = kept.size() != line.size() && blank(kept);
    // From here `line` refers to `kept`, which lives for this pass only, so what goes to `out` has
    // to be a copy.
    line = kept;
    if (only_comment || reference_definition(line)) continue;
    // Setext underlines and thematic breaks.
    const std::string_view t = trim_ascii(line);
    // Three characters are needed here although adornment() accepts two, so a line "--" stays as
    // text.
    if (t.size() >= 3 &&
        (adornment(t) && (t.front() == '=' || t.front() == '-' || t.front() == '*' || t.front() == '_'))) {
      continue;
    }
    // The line keeps its indent and skips markdown_inline(), which would take stars and brackets
    // out of the code.
    if (indent_of(line) >= 4) {  // indented code
      out.emplace_back(line);
      continue;
    }
    std::string_view content = t;
    while (!content.empty() && content.front() == '>') content = trim_ascii(content.substr(1));
    if (!content.empty() && content.front() == '#') {
      const size_t level = content.find_first_not_of('#');
      // One to six marks and then a blank or tab make a heading; "#tag" keeps its mark.
      if (level != std::string_view::npos && level <= 6 && (content[level] == ' ' || content[level] == '\t')) {
        content = trim_ascii(content.substr(level));
        // Closing marks go only when a blank stands before them: "Title ##" has its last other
        // character at 5, a blank, and becomes "Title", while "C#" is left alone.
        const size_t last = content.find_last_not_of('#');
        if (last != std::string_view::npos && last + 1 < content.size() &&
            (content[last] == ' ' || content[last] == '\t')) {
          content = trim_ascii(content.substr(0, last));
        }
      }
    }
    out.push_back(markdown_inline(content));
  }
  std::string joined;
  append_lines(joined, out);
  return joined;
}

namespace {

// reStructuredText inline markup: roles and references give their text, literals
// their characters, strong emphasis its words.
std::string rst_inline(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // Literals are tried before roles and single backticks, which would otherwise match the first
    // of the two backticks.
    if (s.substr(i, 2) == "``") {
      const size_t close = s.find("``", i + 2);
      if (close != std::string_view::npos) {
        out += s.substr(i + 2, close - i - 2);
        i = close + 2;
        continue;
      }
    }
    // :role:`text <target>` or :role:`text`
    if (s[i] == ':' && (i == 0 || !std::isalnum(static_cast<unsigned char>(s[i - 1])))) {
      size_t j = i + 1;
      while (j < s.size() &&
             (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == ':' || s[j] == '-' || s[j] == '_'))
        ++j;
      // A role needs a name between its colons and a backtick right after. Only then does `i` jump
      // to the backtick, and the next branch takes the text: ":ref:`Setup <setup>`" gives "Setup".
      // Otherwise the colon is copied as text.
      if (j > i + 2 && s[j - 1] == ':' && j < s.size() && s[j] == '`') i = j;
    }
    if (s[i] == '`') {
      const size_t close = s.find('`', i + 1);
      if (close != std::string_view::npos && close > i + 1) {
        std::string_view inner = s.substr(i + 1, close - i - 1);
        const size_t angle = inner.rfind(" <");
        if (angle != std::string_view::npos && inner.back() == '>') inner = inner.substr(0, angle);
        // A leading tilde is a display mark for the role; only the mark is removed, so "~a.B"
        // gives "a.B".
        if (!inner.empty() && inner.front() == '~') inner.remove_prefix(1);
        out += inner;
        // The underscores that may follow, as in "`text`_" or "`text`__", belong to the reference
        // and are passed over too.
        i = close + 1;
        while (i < s.size() && s[i] == '_') ++i;
        continue;
      }
    }
    if (s.substr(i, 2) == "**") {
      i += 2;
      continue;
    }
    out += s[i++];
  }
  // A paragraph that introduces a literal block ends in one colon, or none after a blank.
  if (out.size() >= 2 && out.compare(out.size() - 2, 2, "::") == 0) {
    out.pop_back();
    // "Example ::" has 9 characters left after pop_back(), with the blank at index 7, and erase(7)
    // leaves "Example".
    if (out.size() >= 2 && out[out.size() - 2] == ' ') out.erase(out.size() - 2);
  }
  return out;
}

// Directives whose argument and body are references or settings, not text.
bool content_free(std::string_view name) {
  // Names must match exactly, case included. rst_reader_text() drops a directive listed here with
  // its whole indented body; an unlisted one, such as "note", keeps its argument and body.
  for (std::string_view n :
       {"include",       "literalinclude", "toctree",   "kernel-doc",          "kernel-abi",   "kernel-feat",
        "kernel-figure", "kernel-render",  "contents",  "highlight",           "index",        "sectnum",
        "raw",           "image",          "csv-table", "maintainers-include", "default-role", "role",
        "meta",          "only",           "cssclass",  "tabularcolumns",      "class"}) {
    if (name == n) return true;
  }
  return false;
}

// Directives whose argument is a file name; their body (a caption) is text.
bool file_argument(std::string_view name) {
  // For the three code names the argument is a language rather than a file. It is dropped the same
  // way, and the body is then copied as a literal block.
  return name == "figure" || name == "code-block" || name == "code" || name == "sourcecode";
}

}  // namespace

// Two indent limits steer the loop, npos meaning not active. A block being skipped is tested
// first, then a literal block, and only lines outside both are read as markup.
std::string rst_reader_text(std::string_view text) {
  std::vector<std::string> out;
  const auto lines = split_lines(text);
  size_t skip_deeper_than = std::string_view::npos;     // skipping a block indented beyond this
  size_t literal_deeper_than = std::string_view::npos;  // a literal block indented beyond this
  bool expect_literal = false;
  size_t paragraph_indent = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t indent = indent_of(line);
    if (skip_deeper_than != std::string_view::npos) {
      // Blank lines do not end a skipped block. The first line with text at or left of the limit
      // does, and that same line is then read normally.
      if (blank(line) || indent > skip_deeper_than) continue;
      skip_deeper_than = std::string_view::npos;
    }
    if (literal_deeper_than != std::string_view::npos) {
      if (blank(line) || indent > literal_deeper_than) {
        out.emplace_back(line);
        continue;
      }
      literal_deeper_than = std::string_view::npos;
    }
    if (blank(line)) {
      out.emplace_back();
      // A literal block starts only after the blank line that follows "::". With "Run::" at indent
      // 0, a blank line and an indented "make **all**", the last line is deeper than 0 and keeps
      // its stars.
      if (expect_literal) literal_deeper_than = paragraph_indent;
      expect_literal = false;
      continue;
    }
    const std::string_view body = trim_ascii(line);
    if (body == ".." || body.substr(0, 3) == ".. ") {
      const std::string_view markup = trim_ascii(body.substr(2));
      // Skipping is the default for explicit markup; the footnote and text directive branches
      // below have to lift it again.
      skip_deeper_than = indent;  // comments, targets and substitutions, with their bodies
      const size_t dcolon = markup.find("::");
      // The name before "::" may hold no blanks, so ".. see a::b" is a comment. Single colons are
      // allowed for names with a domain, such as "c:function".
      const bool directive = dcolon != std::string_view::npos && dcolon > 0 &&
                             std::all_of(markup.begin(), markup.begin() + static_cast<long>(dcolon), [](char c) {
                               return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':';
                             });
      if (markup.substr(0, 1) == "[") {  // footnote or citation: its text stays
        skip_deeper_than = std::string_view::npos;
        const size_t close = markup.find(']');
        if (close != std::string_view::npos) out.push_back(rst_inline(trim_ascii(markup.substr(close + 1))));
        continue;
      }
      if (!directive) continue;
      const std::string_view name = markup.substr(0, dcolon);
      const std::string_view argument = trim_ascii(markup.substr(dcolon + 2));
      if (content_free(name) || name.substr(0, 1) == "|") continue;
      // With the limit lifted, the body passes through the main loop like other text, so
      // directives nested in it are handled too.
      skip_deeper_than = std::string_view::npos;
      // The body: options first (":name: value" lines), then text.
      size_t j = i + 1;
      while (j < lines.size() && !blank(lines[j]) && indent_of(lines[j]) > indent &&
             trim_ascii(lines[j]).substr(0, 1) == ":")
        ++j;
      // The loop's own increment then lands on the first line after the options. With no options j
      // is i + 1, and i does not change.
      i = j - 1;
      if (!file_argument(name) && !argument.empty()) out.push_back(rst_inline(argument));
      if (name == "code-block" || name == "code" || name == "sourcecode" || name == "literal")
        literal_deeper_than = indent;
      continue;
    }
    // Section adornments and transitions.
    if (indent == 0 && adornment(line)) continue;
    paragraph_indent = indent;
    out.push_back(rst_inline(body));
    // Tests the source line, because rst_inline() has already shortened the "::" in its result.
    expect_literal = body.size() >= 2 && body.substr(body.size() - 2) == "::";
  }
  std::string joined;
  append_lines(joined, out);
  return joined;
}

// Accepts the first line with text as a title only when a blank line or an underline follows. A
// first paragraph of several lines, or a text with no line after the first, gives nothing.
std::optional<std::string> plain_text_title(std::string_view text) {
  const auto lines = split_lines(text);
  size_t first = 0;
  while (first < lines.size() && blank(lines[first])) ++first;
  if (first + 1 >= lines.size()) return std::nullopt;
  std::string_view candidate = trim_ascii(lines[first]);
  const std::string_view next = lines[first + 1];
  if (!blank(next) && !adornment(trim_ascii(next))) return std::nullopt;
  // A rule above the heading is not a title, and the search does not go on past it.
  if (adornment(candidate)) return std::nullopt;
  // A Markdown heading mark is not part of the title.
  if (candidate.front() == '#') {
    const size_t level = candidate.find_first_not_of('#');
    if (level != std::string_view::npos && level <= 6 && candidate[level] == ' ')
      candidate = trim_ascii(candidate.substr(level));
  }
  std::string title = vk::text::norm(candidate);
  // Validity is tested before the code points are counted. The limit is in characters, not bytes,
  // and a title of exactly 80 passes.
  if (title.empty() || !vk::text::is_valid_utf8(title) || vk::text::code_point_count(title) > 80) return std::nullopt;
  return title;
}

}  // namespace vk::builder
