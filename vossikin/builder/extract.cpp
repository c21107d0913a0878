/*
 * Takes the text, the title and the image references out of Markdown, reStructuredText and HTML
 * sources. The Markdown and reStructuredText functions are plain scans over the text, mostly line
 * by line through split_lines. HTML goes through clean_utf8 into a libxml2 tree; find_main picks
 * the part worth reading, and Walker visits it, skipping what is_chrome rejects and feeding a
 * TextCollector that decides on white space. Titles of a page collection take two passes:
 * shared_title_parts must see the titles of the pages before html_title can cut what they share
 * from one of them.
 */
#include "vk/builder/extract.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>

#include "vk/errors.h"
#include "vk/text.h"
#include "xml_library.h"

namespace vk::builder {

// The views point into `text`, so its storage must outlive them. A final line break gives one
// more, empty line: "a\n" yields "a" and "", and an empty text yields one empty line. Callers can
// therefore count on at least one element.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.size()) break;
    begin = end + 1;
  }
  return lines;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {

bool is_blank(std::string_view line) { return trim_ascii(line).empty(); }

// A line made of one repeated ASCII punctuation character, starting at the margin
// (trailing blanks allowed).
bool is_adornment(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  // The cast matters: std::ispunct is undefined for negative values, which bytes of non-ASCII text
  // can be where char is signed. A leading blank is not punctuation, which is what ties an
  // adornment to the margin.
  if (line.empty() || !std::ispunct(static_cast<unsigned char>(line.front()))) return false;
  return std::all_of(line.begin(), line.end(), [c = line.front()](char x) { return x == c; });
}

std::string collapse_spaces(std::string_view text) { return vk::text::norm(text); }

}  // namespace

std::optional<Heading> markdown_heading(std::string_view text) {
  const auto lines = split_lines(text);
  // The three characters that opened the current code block, or empty outside one. A "~~~" line
  // inside a "```" block is therefore content and does not close it, and a block left open hides
  // the rest of the text.
  std::string_view fence;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const std::string_view body = trim_ascii(line);
    if (body.substr(0, 3) == "```" || body.substr(0, 3) == "~~~") {
      if (fence.empty())
        fence = body.substr(0, 3);
      else if (body.substr(0, 3) == fence)
        fence = {};
      continue;
    }
    if (!fence.empty()) continue;
    // Up to three spaces, one to six #, then blanks or the end of the line.
    size_t indent = line.find_first_not_of(' ');
    // Four or more spaces make indented code in Markdown, so a # there starts no heading.
    if (indent == std::string_view::npos || indent > 3 || line[indent] != '#') continue;
    line.remove_prefix(indent);
    const size_t level = line.find_first_not_of('#');
    // A blank must follow the #s, so "#include" is no heading. npos is greater than 6, so a line
    // of nothing but #s is passed over here too.
    if (level > 6 || (level != std::string_view::npos && line[level] != ' ' && line[level] != '\t')) continue;
    std::string_view title = level == std::string_view::npos ? std::string_view() : trim_ascii(line.substr(level));
    // A closing run of #s, set off by a blank, is not part of the title.
    const size_t last = title.find_last_not_of('#');
    if (last == std::string_view::npos) {
      title = {};
    } else if (last + 1 < title.size() && (title[last] == ' ' || title[last] == '\t')) {
      title = trim_ascii(title.substr(0, last));
    }
    std::string cleaned = collapse_spaces(title);
    // A heading without text does not end the search; a later one may still give the title.
    if (!cleaned.empty()) return Heading{i, cleaned};
  }
  return std::nullopt;
}

std::optional<Heading> rst_heading(std::string_view text) {
  const auto lines = split_lines(text);
  // A title needs a line below it, so the last line can't start one.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    // Only a line at the start of the text or after a blank one can open a title. Otherwise the
    // last line of a paragraph above a row of dashes would be taken for one.
    const bool starts_block = i == 0 || is_blank(lines[i - 1]);
    if (!starts_block) continue;
    // Overlined title: adornment, text, the same adornment.
    if (is_adornment(lines[i]) && i + 2 < lines.size() && !is_blank(lines[i + 1]) && is_adornment(lines[i + 2]) &&
        trim_ascii(lines[i + 2]).front() == trim_ascii(lines[i]).front()) {
      std::string title = collapse_spaces(lines[i + 1]);
      // The line reported is the title's own, one below the overline. A middle line that is itself
      // an adornment is refused, so three rows of dashes give no title.
      if (!title.empty() && !is_adornment(lines[i + 1])) return Heading{i + 1, title};
    }
    // Underlined title: text at the margin, then an adornment at least as long.
    const std::string_view candidate = lines[i];
    if (is_blank(candidate) || is_adornment(candidate) || candidate.front() == ' ' || candidate.front() == '\t')
      continue;
    if (!is_adornment(lines[i + 1])) continue;
    const std::string title = collapse_spaces(candidate);
    // The length test below counts code points, which has meaning only for valid UTF-8.
    if (!vk::text::is_valid_utf8(title)) continue;
    // Code points rather than bytes: "Über" takes 5 bytes but 4 code points, so "====" is long
    // enough.
    if (trim_ascii(lines[i + 1]).size() >= vk::text::code_point_count(title)) return Heading{i, title};
  }
  return std::nullopt;
}

// Targets come out as written, in order of appearance, repeats included. The search goes on two
// bytes after each "![", whether or not it gave a target, so a failed match can't hide a later
// image.
std::vector<std::string> markdown_image_targets(std::string_view text) {
  std::vector<std::string> out;
  for (size_t at = text.find("!["); at != std::string_view::npos; at = text.find("![", at + 2)) {
    const size_t close = text.find(']', at + 2);
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != '(') continue;
    // The alt text has to stay on one line; otherwise a stray "![" could pair with a bracket far
    // below it.
    if (text.substr(at + 2, close - at - 2).find('\n') != std::string_view::npos) continue;
    size_t begin = close + 2;
    while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    // In ![a](<my pic.png>) the angle brackets let the target keep its blank, giving "my pic.png".
    // Bare, as in ![a](pic.png "Title"), it stops at the blank and the title is left off.
    const bool angled = begin < text.size() && text[begin] == '<';
    if (angled) ++begin;
    size_t end = begin;
    // <target> may hold blanks; a bare target ends at a blank or the closing parenthesis.
    while (end < text.size() && text[end] != '\n' &&
           (angled ? text[end] != '>' : !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != ')')) {
      ++end;
    }
    if (end > begin) out.emplace_back(text.substr(begin, end - begin));
  }
  return out;
}

std::vector<std::string> rst_image_targets(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : split_lines(text)) {
    std::string_view body = trim_ascii(line);
    if (body.substr(0, 2) != "..") continue;
    body = trim_ascii(body.substr(2));
    for (std::string_view directive : {"image::", "figure::"}) {
      if (body.substr(0, directive.size()) == directive) {
        const std::string_view target = trim_ascii(body.substr(directive.size()));
        // A target with a blank inside is dropped rather than cut short.
        if (!target.empty() && target.find_first_of(" \t") == std::string_view::npos) out.emplace_back(target);
      }
    }
  }
  return out;
}

namespace {

// Collects the text of a page: white space collapsed outside <pre>, block elements on
// lines of their own, paragraphs and headings set apart by an empty line.
class TextCollector {
 public:
  // White space is only noted here and written by flush() once a visible character follows. Runs
  // thus shrink to one space, and blanks at the start or end of the page leave no trace.
  void inline_text(std::string_view s) {
    for (char c : s) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        pending_space_ = true;
      } else {
        flush();
        out_ += c;
      }
    }
  }
  // Used for text inside <pre>: breaks or a space still owed go out first, then the bytes
  // unchanged.
  void raw_text(std::string_view s) {
    if (s.empty()) return;
    flush();
    out_ += s;
  }
  // The larger request wins instead of the sum. The end of one <p> and the start of the next both
  // ask for 2, and the result is two line breaks, one empty line, not four.
  void breaks(int n) { pending_breaks_ = std::max(pending_breaks_, n); }
  // Breaks and spaces still owed are dropped, so the closing tags at the end of a page add
  // nothing.
  std::string take() { return std::move(out_); }

 private:
  // Pays what is owed before new text. Breaks take precedence over a space, and nothing is written
  // while the output is empty or, for a space, right after a line break.
  void flush() {
    if (!out_.empty()) {
      if (pending_breaks_ > 0) {
        while (!out_.empty() && out_.back() == ' ') out_.pop_back();
        out_.append(static_cast<size_t>(pending_breaks_), '\n');
      } else if (pending_space_ && out_.back() != '\n') {
        out_ += ' ';
      }
    }
    pending_space_ = false;
    pending_breaks_ = 0;
  }
  std::string out_;
  bool pending_space_ = false;
  int pending_breaks_ = 0;
};

bool name_is(const xmlNode* node, const char* name) {
  return node->name != nullptr && xml().Strcasecmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// The number of line breaks wanted before and after the element: 2 leaves an empty line, 1 starts
// a new line, 0 lets the text run on.
int breaks_around(const xmlNode* node) {
  static const char* const paragraph_like[] = {"p",          "h1",    "h2", "h3", "h4", "h5",     "h6",      "pre",
                                               "blockquote", "table", "ul", "ol", "dl", "figure", "section", "article"};
  static const char* const line_like[] = {"div", "li",   "tr",    "dt",      "dd",         "br", "header",  "footer",
                                          "nav", "main", "aside", "caption", "figcaption", "hr", "address", "form"};
  for (const char* n : paragraph_like) {
    if (name_is(node, n)) return 2;
  }
  for (const char* n : line_like) {
    if (name_is(node, n)) return 1;
  }
  return 0;
}

std::string node_text(const xmlNode* node) {
  // libxml2 hands over an allocated string that the caller must free, hence the deleter;
  // attribute() does the same.
  std::unique_ptr<xmlChar, void (*)(void*)> content(xml().NodeGetContent(node), xml_free);
  return content ? collapse_spaces(reinterpret_cast<const char*>(content.get())) : std::string();
}

// A missing attribute and an empty one both come back as an empty string; the callers treat them
// alike.
std::string attribute(const xmlNode* node, const char* name) {
  std::unique_ptr<xmlChar, void (*)(void*)> value(xml().GetProp(node, reinterpret_cast<const xmlChar*>(name)),
                                                  xml_free);
  return value ? std::string(reinterpret_cast<const char*>(value.get())) : std::string();
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A class or id token that names site chrome rather than content.
bool is_chrome_token(std::string_view token) {
  static const std::string_view exact[] = {"nav",        "navbar",      "navigation", "menu",        "menubar",
                                           "sidebar",    "toc",         "footer",     "site-header", "site-footer",
                                           "breadcrumb", "breadcrumbs", "headerlink", "skip-link",   "skip-to-content",
                                           "skiplink",   "related",     "pager",      "pagination"};
  for (std::string_view e : exact) {
    if (token == e) return true;
  }
  // Only these fragments match inside a longer token, as in "left-sidebar". The words above must
  // match whole: "toc" as a fragment would also remove "protocol".
  return token.substr(0, 4) == "nav-" || token.find("sidebar") != std::string_view::npos ||
         token.find("breadcrumb") != std::string_view::npos;
}

bool has_chrome_token(const std::string& value) {
  // Lowered first because the token tables are in lower case.
  const std::string v = lower(value);
  size_t begin = 0;
  while (begin < v.size()) {
    size_t end = v.find_first_of(" \t\n\r", begin);
    if (end == std::string::npos) end = v.size();
    if (end > begin && is_chrome_token(std::string_view(v).substr(begin, end - begin))) return true;
    begin = end + 1;
  }
  return false;
}

bool name_in(const xmlNode* n, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (name_is(n, name)) return true;
  }
  return false;
}

// An anchor that only marks a heading ("#", "¶", "§" linking to the heading itself).
bool is_heading_mark(const xmlNode* n) {
  // The link must point into the page itself, so a link to another page whose text happens to be
  // "#" is kept.
  if (!name_is(n, "a") || attribute(n, "href").substr(0, 1) != "#") return false;
  const std::string text = node_text(n);
  return text == "#" || text == "\xc2\xb6" || text == "\xc2\xa7";
}

// Elements that carry a site's navigation, banners, forms and scripts, not its content.
// `in_main`: inside the page's main element, whose own header and footer are content.
bool is_chrome(const xmlNode* n, bool in_main) {
  // The walk skips a rejected element with everything below it, so adding a name, role or token
  // here removes whole subtrees from the page's text, images and headings.
  if (name_in(n, {"script", "style", "noscript", "template", "nav", "aside", "form", "button", "select", "textarea",
                  "input", "iframe", "svg", "canvas", "object", "embed"})) {
    return true;
  }
  if (!in_main && name_in(n, {"header", "footer"})) return true;
  const std::string role = lower(attribute(n, "role"));
  if (role == "navigation" || role == "banner" || role == "contentinfo" || role == "complementary" ||
      role == "search" || role == "menu" || role == "menubar" || role == "toolbar") {
    return true;
  }
  return has_chrome_token(attribute(n, "class")) || has_chrome_token(attribute(n, "id")) || is_heading_mark(n);
}

// Heading text without its marks ("Title¶", "Title#").
std::string heading_text(const xmlNode* node) {
  std::string out;
  for (const xmlNode* n = node->children; n != nullptr; n = n->next) {
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      if (n->content) out += reinterpret_cast<const char*>(n->content);
    } else if (n->type == XML_ELEMENT_NODE && !is_chrome(n, true)) {
      // The blanks keep words on both sides of a child apart, so "A<br>B" becomes "A B" and not
      // "AB"; surplus ones are collapsed at the end.
      out += ' ' + heading_text(n) + ' ';
    }
  }
  return collapse_spaces(out);
}

// The page's main content: the first <main>, role=main or <article>, else nothing.
const xmlNode* find_main(const xmlNode* node) {
  // Only a fallback: a main element found later in the page still wins over an <article> met
  // earlier.
  const xmlNode* article = nullptr;
  std::vector<const xmlNode*> stack;
  for (const xmlNode* n = node; n != nullptr; n = n->next) stack.push_back(n);
  // The stack is popped from the back, so siblings go on in reverse to be visited in document
  // order. That order is what makes the result the first match.
  std::reverse(stack.begin(), stack.end());
  while (!stack.empty()) {
    const xmlNode* n = stack.back();
    stack.pop_back();
    if (n->type != XML_ELEMENT_NODE) continue;
    if (name_is(n, "main") || lower(attribute(n, "role")) == "main") return n;
    if (article == nullptr && name_is(n, "article")) article = n;
    // Tested after the match above, so an element marked as main is accepted whatever its class
    // says, while nothing inside chrome is searched.
    if (is_chrome(n, false)) continue;
    std::vector<const xmlNode*> children;
    for (const xmlNode* c = n->children; c != nullptr; c = c->next) children.push_back(c);
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return article;
}

// One pass over the tree that fills `page` and gathers the text on the side. `page` is a reference
// and must outlive the walker; `in_main` has to be set before walk() starts.
struct Walker {
  TextCollector text;
  HtmlContent& page;
  bool in_main = false;

  // With `siblings` false only `node` and its descendants are visited, which keeps what follows
  // the main element out of the text. The recursive calls leave it true, to cover all children.
  void walk(const xmlNode* node, bool in_pre, bool siblings = true) {
    for (const xmlNode* n = node; n != nullptr; n = siblings ? n->next : nullptr) {
      if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
        const char* s = reinterpret_cast<const char*>(n->content);
        if (s == nullptr) continue;
        if (in_pre)
          text.raw_text(s);
        else
          text.inline_text(s);
        continue;
      }
      if (n->type != XML_ELEMENT_NODE) continue;
      if (name_is(n, "head")) {
        walk_head(n->children);
        continue;
      }
      if (name_is(n, "title")) {
        // The first title found is kept. The element's text never reaches the page text, even when
        // it stands outside <head>.
        if (page.title.empty()) page.title = node_text(n);
        continue;
      }
      if (is_chrome(n, in_main)) continue;
      // Comes after the chrome test, so an <h1> in a site banner does not become the heading. The
      // element is still walked below, which puts its text in the page as well.
      if (name_is(n, "h1") && page.heading.empty()) page.heading = heading_text(n);
      if (name_is(n, "img")) {
        const std::string src = attribute(n, "src");
        if (!src.empty()) page.image_srcs.push_back(src);
      }
      const int around = breaks_around(n);
      text.breaks(around);
      // `in_pre` is handed down, so markup nested in a <pre>, such as highlighted code, keeps its
      // spacing too.
      walk(n->children, in_pre || name_is(n, "pre"));
      text.breaks(around);
    }
  }
  void walk_head(const xmlNode* node) {
    for (const xmlNode* n = node; n != nullptr; n = n->next) {
      if (n->type == XML_ELEMENT_NODE && name_is(n, "title") && page.title.empty()) page.title = node_text(n);
    }
  }
};

}  // namespace

HtmlContent html_content(std::string_view bytes) {
  HtmlContent page;
  // The parser is told the input is UTF-8, so the bytes are made valid UTF-8 first.
  const std::string clean = clean_utf8(bytes);
  const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;
  htmlDocPtr doc = xml().htmlReadMemory(clean.data(), static_cast<int>(clean.size()), nullptr, "UTF-8", options);
  if (doc == nullptr) return page;
  // Owns the tree until return. `root` and `main` point into it, while `page` holds its own copies
  // of the strings.
  std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> guard(doc, xml().FreeDoc);
  const xmlNode* root = xml().DocGetRootElement(doc);
  Walker walker{TextCollector{}, page};
  if (const xmlNode* main = find_main(root)) {
    // The title still comes from <head>; the text and images from the main element only.
    for (const xmlNode* n = root ? root->children : nullptr; n != nullptr; n = n->next) {
      if (n->type == XML_ELEMENT_NODE && name_is(n, "head")) walker.walk_head(n->children);
    }
    // Without this the main element's own <header>, often the place of the <h1>, would be dropped
    // as chrome.
    walker.in_main = true;
    walker.walk(main, false, false);
  } else {
    walker.walk(root, false);
  }
  page.text = std::string(vk::text::strip(walker.text.take()));
  // Has to follow the walk, which is what finds the heading.
  if (page.title.empty()) page.title = page.heading;
  return page;
}

std::string html_title(const HtmlContent& page, const HtmlTitles& collection) {
  std::string title = page.title;
  // Compared before the suffix is cut, since `generic` holds whole titles.
  if (collection.generic.count(title) > 0) title.clear();
  const std::string& suffix = collection.shared_suffix;
  // The title must be longer than the suffix, so the cut leaves at least one character before
  // stripping. With the suffix " | Docs", "Install | Docs" becomes "Install".
  if (!suffix.empty() && title.size() > suffix.size() &&
      title.compare(title.size() - suffix.size(), suffix.size(), suffix) == 0) {
    title = std::string(vk::text::strip(title.substr(0, title.size() - suffix.size())));
  }
  return title.empty() ? page.heading : title;
}

HtmlTitles shared_title_parts(const std::vector<std::string>& titles) {
  HtmlTitles out;
  if (titles.size() < 2) return out;
  // Half of the titles rounded up, but at least two: 5 titles need 3, and 2 need both. Empty
  // titles count towards the total although they match nothing.
  const size_t quorum = std::max<size_t>(2, (titles.size() + 1) / 2);
  std::map<std::string, size_t> whole, suffixes;
  for (const std::string& t : titles) {
    if (t.empty()) continue;
    ++whole[t];
    // A set, so that one title counts once for a suffix however often it yields it.
    std::set<std::string> seen;
    for (std::string_view sep :
         {" \xe2\x80\x94 ", " \xe2\x80\x93 ", " | ", " - ", " \xc2\xb7 ", " :: ", " \xc2\xbb ", ": "}) {
      // Each separator starts a candidate: "A - B - C" gives " - B - C" and " - C". A separator at
      // the very start is not used, as the suffix would be the whole title.
      for (size_t at = t.find(sep); at != std::string::npos && at > 0; at = t.find(sep, at + 1)) {
        seen.insert(t.substr(at));
      }
    }
    for (const std::string& s : seen) ++suffixes[s];
  }
  for (const auto& [t, n] : whole) {
    if (n >= quorum) out.generic.insert(t);
  }
  size_t best = 0;
  for (const auto& [s, n] : suffixes) {
    // The most common suffix wins, and the longer one on a tie. If all pages end in " - Guide -
    // Docs", that beats " - Docs" at the same count; one more page ending only in " - Docs" tips
    // it the other way.
    if (n >= quorum && (n > best || (n == best && s.size() > out.shared_suffix.size()))) {
      best = n;
      out.shared_suffix = s;
    }
  }
  return out;
}

std::string clean_utf8(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xef\xbb\xbf") bytes.remove_prefix(3);
  if (vk::text::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // The sequence length announced by the lead byte; 0 for a byte that can't start one, such as a
    // stray continuation byte.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len != 0 && i + len <= bytes.size() && vk::text::is_valid_utf8(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      // Moves on by one byte only, so valid text right after a broken sequence survives: E2 82 41
      // gives two replacement characters and then "A".
      ++i;
    }
  }
  return out;
}

}  // namespace vk::builder
