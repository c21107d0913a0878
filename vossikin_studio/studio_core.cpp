/*
 * Supplies the window with what it needs besides widgets: the style sheet, the settings file, the
 * crash log, resource lookup and the wording of the lines in the output pane. Most functions are
 * plain conversions from arguments to text, so they can be tested without a window. Settings
 * travel as one JSON object: load_config reads it, small readers such as recent_packs and
 * passages_ranking pick values from it, and update_config changes one key and writes the whole
 * object back. Damaged settings fall back to defaults instead of raising errors. Text that comes
 * from packs or replies is cut by code points, so a character is not split.
 */
#include "studio_core.h"

#include "vk/llm/reader.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/text.h"

namespace vk::studio {

// ---- Palette ---------------------------------------------------------------------------

namespace {

// Ties a palette name to its light and dark pair. The pointer refers to a palette constant that
// lives as long as the program, so nothing is owned here.
struct NamedColour {
  std::string_view name;
  const ColourPair* pair;
};

// These names are also the values that widgets carry in their "tone", "fill" and "ink" properties.
// A colour missing from this table gets no rule in style_sheet and makes palette_colour throw.
constexpr NamedColour kNamed[] = {
    {"BG", &BG},         {"PANEL", &PANEL}, {"ELEV", &ELEV},         {"BORDER", &BORDER},
    {"ACCENT", &ACCENT}, {"GOLD", &GOLD},   {"GREEN", &GREEN},       {"RED", &RED},
    {"TEXT", &TEXT},     {"DIM", &DIM},     {"ON_GREEN", &ON_GREEN}, {"ON_GOLD", &ON_GOLD},
};

// The colour theme's own values for what the palette leaves open.
constexpr ColourPair THEME_BUTTON_TEXT{"#fbfaf7", "#f1f3f5"};
constexpr ColourPair THEME_DISABLED_TEXT{"#d9cdb8", "#6b5f4b"};
constexpr ColourPair ENTRY_FILL{"#fffdf8", "#1f1a14"};
constexpr ColourPair ENTRY_BORDER{"#d6cdbb", "#4a4034"};

}  // namespace

// The name must match exactly, including case. An unknown name throws instead of giving some
// default colour, so a misspelling shows up at once.
const ColourPair& palette_colour(std::string_view name) {
  for (const auto& c : kNamed)
    if (c.name == name) return *c.pair;
  throw vk::InvalidArgument("unknown palette colour: " + std::string(name));
}

// Builds one sheet for the whole program in the light or the dark variant. The order of the rules
// matters, because of two rules with equal weight the later one wins.
std::string style_sheet(bool dark, const FontFamilies& fonts) {
  auto c = [dark](const ColourPair& p) { return std::string(p.pick(dark)); };
  // The family goes between double quotes, so its name must not contain one. A size of 13 without
  // bold gives "font-size: 13px; font-weight: normal;".
  auto font = [](const std::string& family, int px, bool bold = false) {
    return std::string("font-family: \"") + family + "\"; font-size: " + std::to_string(px) +
           "px; font-weight: " + (bold ? "bold" : "normal") + ";";
  };
  std::string s;
  // Fonts live here too: a style sheet set again would otherwise drop fonts set apart.
  s += "QWidget { " + font(fonts.sans, 13) + " }\n";
  s += "QLabel#title { " + font(fonts.serif, 25, true) + " }\n";
  s += "QLabel#subtitle, QLabel#dialog_text, QLabel#mode_hint { " + font(fonts.sans, 12) + " }\n";
  s += "QLabel#dialog_heading { " + font(fonts.serif, 20, true) + " }\n";
  s += "QLabel#dialog_hint { " + font(fonts.sans, 11) + " }\n";
  s += "QMainWindow, QWidget#root, QDialog#first_run { background-color: " + c(BG) + "; }\n";
  s += "QWidget#header, QWidget#question_row, QWidget#dialog_buttons { background: transparent; }\n";
  s += "QFrame#pack_row, QFrame#reader_row, QFrame#mode_row { background-color: " + c(PANEL) +
       "; border-radius: 6px; }\n";
  // Labels carry the name of their palette colour in the property "tone".
  for (const auto& n : kNamed)
    s += "QLabel[tone=\"" + std::string(n.name) + "\"] { color: " + c(*n.pair) + "; background: transparent; }\n";
  // Buttons the window did not fill itself (the file dialog's, a message box's) take the
  // accent, so that their light text stays readable on the light ground.
  s += "QPushButton { color: " + c(THEME_BUTTON_TEXT) + "; background-color: " + c(ACCENT) +
       "; border: none; border-radius: 6px; padding: 4px 6px; min-height: 20px; }\n";
  s += "QPushButton:disabled { color: " + c(THEME_DISABLED_TEXT) + "; }\n";
  // A rule with a property outweighs the plain QPushButton rule, so a filled button replaces the
  // accent ground set above. Qt does not look at the sheet again when such a property changes, so
  // the widget must then be polished anew.
  for (const auto& n : kNamed) {
    s += "QPushButton[fill=\"" + std::string(n.name) + "\"] { background-color: " + c(*n.pair) + "; }\n";
    s += "QPushButton[ink=\"" + std::string(n.name) + "\"] { color: " + c(*n.pair) + "; }\n";
  }
  s += "QPushButton[fill=\"PANEL\"]:hover { background-color: " + c(ELEV) + "; }\n";
  // An ink rule weighs as much as QPushButton:disabled and comes later, so a disabled button would
  // keep its ink colour. Property and state together outweigh both and bring the disabled colour
  // back.
  s += "QPushButton[ink]:disabled { color: " + c(THEME_DISABLED_TEXT) + "; }\n";
  // The mode control.
  s += "QFrame#mode, QFrame#passages { background-color: " + c(SEG_BACKGROUND) + "; border-radius: 6px; }\n";
  s += "QPushButton[segment=\"true\"] { background-color: " + c(SEG_UNSELECTED) + "; color: " + c(SEG_TEXT) +
       "; border-radius: 5px; padding: 4px 10px; }\n";
  s += "QPushButton[segment=\"true\"]:hover { background-color: " + c(SEG_UNSELECTED_HOVER) + "; }\n";
  // The checked rules follow the hover rule and name the hover state too, so the chosen segment
  // keeps the accent while the mouse is over it.
  s += "QPushButton[segment=\"true\"]:checked, QPushButton[segment=\"true\"]:checked:hover { background-color: " +
       c(ACCENT) + "; }\n";
  // Masked entries show each character as "•" (U+2022), not the style's own "●".
  s += "QLineEdit { background-color: " + c(ENTRY_FILL) + "; color: " + c(TEXT) + "; border: 1px solid " +
       c(ENTRY_BORDER) + "; border-radius: 6px; padding: 3px 6px; selection-background-color: " + c(ACCENT) +
       "; lineedit-password-character: " + std::to_string(MASK_CHARACTER) + "; }\n";
  s += "QListWidget#packs_list { background-color: " + c(PANEL) + "; color: " + c(TEXT) + "; border: 1px solid " +
       c(BORDER) + "; border-radius: 6px; }\n";
  // The pane sets its own font because the QWidget rule at the top would otherwise give it the
  // sans family.
  s += "QTextBrowser#out { background-color: " + c(ELEV) + "; color: " + c(TEXT) + "; border: 1px solid " + c(BORDER) +
       "; border-radius: 6px; padding: 4px; selection-background-color: " + c(ACCENT) + "; " + font(fonts.mono, 12) +
       " }\n";
  return s;
}

std::string key_field_placeholder() { return std::string(API_KEY_PREFIX) + "\u2026  (Dovra key)"; }
std::string dialog_key_placeholder() { return std::string(API_KEY_PREFIX) + "\u2026"; }
std::string dialog_hint() {
  return std::string("Find it at ") + MAKER_WEBSITE + " \u2192 your account \u2192 API keys (Dovra).";
}

std::string crash_message(const stdfs::path& log_path) {
  return "Kestrabel couldn't start.\n\nDetails were saved to:\n" + log_path.string();
}

// ---- Settings and crash log --------------------------------------------------------------

namespace {
// Names the directory without creating it. config_path and write_crash_log create it when they
// need it.
stdfs::path settings_dir() { return vk::fs::home_dir() / ".veldmoran"; }
}  // namespace

stdfs::path config_path() {
  const stdfs::path dir = settings_dir();
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  // An existing directory is no error for create_directories. The second test catches a path that
  // is there but is something else, such as a plain file. load_config and save_config both swallow
  // this exception.
  if (ec || !stdfs::is_directory(dir)) throw vk::FileError(dir.string() + ": cannot create the settings directory");
  return dir / "config.json";
}

// A missing file, bad JSON, a value that is not an object and a directory that cannot be made all
// give an empty object. Callers can therefore look up keys without checking, but cannot tell these
// cases apart.
Json load_config() {
  try {
    Json parsed = vk::json::parse_strict(vk::fs::read_file(config_path()));
    if (parsed.is_object()) return parsed;
  } catch (...) {
  }
  return Json::object();
}

namespace {
// A settings file that is there but reads as no settings map is moved aside, so that
// writing a new one does not lose what the user had in it.
void move_aside_if_unreadable(const stdfs::path& path) {
  std::error_code ec;
  // With an error code exists() does not throw, and a failed look-up counts as no file, so nothing
  // is moved.
  if (!stdfs::exists(path, ec)) return;
  try {
    // This is the same test that load_config makes, so a file that still yields settings stays
    // where it is.
    if (vk::json::parse_strict(vk::fs::read_file(path)).is_object()) return;
  } catch (...) {
  }
  const stdfs::path aside = path.string() + ".bad";
  stdfs::rename(path, aside, ec);
  // A failed move is reported on stderr and not thrown, because save_config swallows exceptions
  // and the user would learn nothing.
  if (ec) {
    std::fprintf(stderr, "veldmoran-kestrabel: the settings file %s cannot be read and could not be moved aside (%s)\n",
                 path.string().c_str(), ec.message().c_str());
    return;
  }
  std::fprintf(stderr, "veldmoran-kestrabel: the settings file %s could not be read; it was moved to %s\n",
               path.string().c_str(), aside.string().c_str());
}
}  // namespace

// Failures are swallowed, so a full disk or a read-only home does not disturb the window, but the
// caller is not told that the settings were not stored.
void save_config(const Json& settings) {
  try {
    const stdfs::path path = config_path();
    // This has to come before the rename below, which would replace the unreadable file for good.
    move_aside_if_unreadable(path);
    // Written beside and renamed over, so that a failed write never leaves half a file.
    const stdfs::path tmp = path.string() + ".tmp";
    // The temporary file lies in the same directory, so the rename stays within one file system
    // and replaces the old settings in one step.
    vk::fs::write_file(tmp, vk::json::dump(settings));
    stdfs::rename(tmp, path);
  } catch (...) {
  }
}

void update_config(const std::string& key, const std::optional<Json>& value) {
  // The whole file is read and written again so that the other keys survive. No value removes the
  // key, while a JSON null is stored as null. With settings {"a":1,"b":2}, key "a" and no value,
  // {"b":2} is written.
  Json settings = load_config();
  if (value)
    settings[key] = *value;
  else
    settings.erase(key);
  save_config(settings);
}

stdfs::path crash_log_path() { return settings_dir() / "kestrabel-crash.log"; }

// Meant for use when something has already failed, so it lets no exception out: with noexcept, one
// that escaped would end the program on the spot. An error in creating the directory is ignored,
// since the write then fails too and is caught.
void write_crash_log(std::string_view report) noexcept {
  try {
    const stdfs::path path = crash_log_path();
    std::error_code ec;
    stdfs::create_directories(path.parent_path(), ec);
    vk::fs::write_file(path, report);
  } catch (...) {
  }
}

// ---- Resources and fonts ---------------------------------------------------------------

stdfs::path resource_path(const std::string& name, const std::vector<stdfs::path>& bases) {
  // The first base that holds the file wins, so the order of the bases is the order of preference.
  // If none has it, the bare name comes back and is taken relative to the working directory.
  for (const auto& base : bases) {
    std::error_code ec;
    const stdfs::path candidate = base / name;
    if (stdfs::exists(candidate, ec)) return candidate;
  }
  return name;
}

std::vector<stdfs::path> resource_bases(const stdfs::path& program_dir) {
  std::vector<stdfs::path> bases;
  // An installed program keeps its data in <prefix>/share/veldmoran-kestrabel.
  std::error_code ec;
  const stdfs::path packaged = program_dir.parent_path() / "share" / "veldmoran-kestrabel";
  // For /usr/bin the data directory is /usr/share/veldmoran-kestrabel. It is added only if the
  // program lies in a directory called bin and the data directory exists. It then comes first,
  // ahead of files beside the program.
  if (program_dir.filename() == "bin" && stdfs::is_directory(packaged, ec)) bases.push_back(packaged);
  bases.push_back(program_dir);
  bases.push_back(program_dir / "build");
  return bases;
}

std::string brand_font(const std::string& preferred, const std::string& fallback,
                       const std::optional<std::vector<std::string>>& families) {
  // No list at all means that the installed families are not known, and the fallback is taken then
  // as well. Names are compared exactly.
  if (families && std::find(families->begin(), families->end(), preferred) != families->end()) return preferred;
  return fallback;
}

// ---- Values and text forms ---------------------------------------------------------------

bool is_empty_value(const Json& v) {
  // False, zero, an empty string and an empty array or object count as empty, like null. This is
  // why format_online does not take a reply with "error": false or "error": 0 for a failure.
  switch (v.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() == 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() == 0;
    case Json::value_t::number_float: return v.get<double>() == 0.0;
    case Json::value_t::string: return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return v.empty();
    default: return false;
  }
}

// A string comes back without JSON quotes and null as no text. Other values are written as JSON,
// so the number 3 becomes "3" and the list [1] becomes "[1]".
std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return vk::json::dump(v);
}

namespace {

// Start of the code point that ends at `end` (exclusive) in UTF-8 text.
size_t code_point_start(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// Anything that does not decode to exactly one code point becomes U+FFFD, the replacement
// character.
char32_t decode_at(std::string_view s, size_t begin, size_t end) {
  std::u32string cps = vk::text::to_utf32(s.substr(begin, end - begin));
  return cps.size() == 1 ? cps[0] : 0xFFFD;
}

}  // namespace

// Removes white space from the end, including the kinds outside ASCII, by stepping back one code
// point at a time. Each round lowers the end by at least one byte, so the loop finishes, and text
// made of blanks alone gives an empty string.
std::string strip_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    const size_t begin = code_point_start(text, end);
    // The value set here stays if decoding throws. It is not white space, so malformed bytes end
    // the trimming and are kept.
    char32_t cp = 0xFFFD;
    try {
      cp = decode_at(text, begin, end);
    } catch (const vk::Error&) {
    }
    if (!vk::text::is_space(cp)) break;
    end = begin;
  }
  return std::string(text.substr(0, end));
}

namespace {

std::string demangled(const char* name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so the pointer must be released with
  // std::free and not with delete. If the name cannot be read, it is returned as it came.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Writes one exception as type and message, then calls itself for the exception nested in it. An
// outer error "load" around an inner "read" gives two lines, the second beginning with "caused by:
// ".
void append_report(std::string& out, const std::exception_ptr& error, int depth) {
  if (depth > 0) out += "\ncaused by: ";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    out += demangled(typeid(e).name()) + ": " + e.what();
    try {
      // This does nothing when the exception carries no nested one. Otherwise the nested exception
      // lands in the handler below, where current_exception() picks it up.
      std::rethrow_if_nested(e);
    } catch (...) {
      // The limit keeps a very long chain from filling the log or the stack. Depth starts at 0, so
      // at most 17 exceptions are written.
      if (depth < 16) append_report(out, std::current_exception(), depth + 1);
    }
  } catch (...) {
    // What was thrown here does not derive from std::exception, so its type is all there is to
    // report. The runtime may give no type at all for an exception from another language.
    const std::type_info* t = abi::__cxa_current_exception_type();
    out += t ? demangled(t->name()) + ": (no message)" : "unknown error";
  }
}

}  // namespace

// The pointer must hold an exception, since rethrowing an empty one is undefined. The same goes
// for error_message.
std::string error_report(const std::exception_ptr& error) {
  std::string out;
  append_report(out, error, 0);
  return out;
}

// Gives just the outermost message, without the type or the causes that error_report adds.
std::string error_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// ---- Output pane lines -------------------------------------------------------------------

namespace {
using vk::text::first_code_points;
}

std::string ask_echo(std::string_view question) { return "\n\u25B8 " + std::string(question); }
std::string recall_echo(std::string_view phrase) { return "\n\u25B8 recall: " + std::string(phrase); }
std::string online_echo(std::string_view question) {
  return "\n\u25B8 " + std::string(question) + "   [online \u00B7 orvane]";
}

std::string answer_message(std::string_view answer, const std::vector<std::string>& sources,
                           const std::vector<std::string>& packs) {
  // The two lists run side by side, but packs may be shorter or empty, and sources beyond its end
  // get no suffix. Sources A and B with the one pack P give "A (P), B". Titles are cut to 40 code
  // points.
  std::string out = "\n" + std::string(answer) + "\n\u2014 sources: ";
  for (size_t i = 0; i < sources.size(); ++i) {
    if (i) out += ", ";
    out += first_code_points(sources[i], 40);
    if (i < packs.size()) out += source_pack_suffix(packs[i]);
  }
  return out;
}

std::string source_pack_suffix(std::string_view pack) { return " (" + std::string(pack) + ")"; }

std::string note_line(std::string_view note) { return "[" + std::string(note) + "]"; }

// Gives one written form for a path, so that equal paths can be compared as text. From /data,
// "x/../b.vkn" becomes "/data/b.vkn". The file need not exist and symbolic links are not followed.
// If the working directory cannot be found, the path is returned unchanged.
std::string absolute_pack_path(const std::string& path) {
  std::error_code ec;
  const stdfs::path absolute = stdfs::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

// Only a count of one takes the singular, so zero reads "0 packs".
std::string packs_chosen_label(size_t count) { return std::to_string(count) + (count == 1 ? " pack" : " packs"); }

std::string pack_list_entry(std::string_view name, std::string_view summary) {
  return std::string(name) + "  \u2014  " + std::string(summary);
}

std::string pack_removed_line(std::string_view name) {
  return "Closed the pack \u201C" + std::string(name) + "\u201D.";
}

std::string pack_already_open_line(std::string_view path) { return "already open: " + std::string(path); }

std::string keyring_problem_line(std::string_view problem) {
  return "The credential store did not give the Dovra key (" + std::string(problem) +
         "); paste the key into the \u2018Dovra key\u2019 field if you have one.";
}

std::string figures_armed_line(size_t count, std::string_view label) {
  return "  \U0001F4F7 " + std::to_string(count) + " figure(s) for \u201C" + first_code_points(label, 50) +
         "\u201D \u2014 click \U0001F4F7 Figures to view.";
}

std::string decoding_line(size_t count) { return "decoding " + std::to_string(count) + " figure(s)\u2026"; }
std::string opened_line(size_t count) {
  return "  opened " + std::to_string(count) + " figure(s) in your image viewer.";
}

std::string download_announcement(std::string_view size_text) {
  return "\nDownloading the Veldmoran Kestrabel reader (" + std::string(size_text) +
         ") \u2014 one time; every pack reuses it. Resumable if the connection drops.";
}
std::string download_failed_line(std::string_view message) {
  return "[reader download failed: " + std::string(message) + "]";
}
std::string reader_ready_line(std::string_view path) { return "Reader ready (verified): " + std::string(path); }
std::string online_failed_line(std::string_view message) {
  return "[online query failed: " + std::string(message) + "]";
}

namespace {

// Characters no common file system accepts in a name become "_".
std::string safe_name_part(std::string_view part) {
  // Working byte by byte is enough for UTF-8, because the bytes of longer characters are 0x80 or
  // above and pass through unchanged. Each bad byte becomes one byte, so the length stays the
  // same, which figure_file_name relies on.
  std::string safe;
  safe.reserve(part.size());
  for (char ch : part) {
    const unsigned char u = static_cast<unsigned char>(ch);
    const bool bad = u < 0x20 || u == 0x7F || ch == '/' || ch == '\\' || ch == ':' || ch == '*' || ch == '?' ||
                     ch == '"' || ch == '<' || ch == '>' || ch == '|';
    safe += bad ? '_' : ch;
  }
  return safe;
}

// The longest start of valid UTF-8 text that fits in `bytes`, cut between code points.
std::string_view utf8_prefix(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

// Joins label, id and extension into a single file name of limited length. The label is cut to 30
// code points before it is stripped, and a blank one becomes "figure".
std::string figure_file_name(std::string_view label, std::string_view id, std::string_view extension) {
  std::string stem(vk::text::strip(first_code_points(label, 30)));
  if (stem.empty()) stem = "figure";
  // A pack's figure id may be long enough to make the name one the file system refuses.
  const std::string ext = safe_name_part(utf8_prefix(extension, MAX_FILE_NAME_BYTES / 2));
  const std::string base = safe_name_part(stem + "_" + std::string(id));
  // The extension was held to half the limit, so this subtraction cannot go below zero. The base
  // is shortened to what is left, and the file keeps its extension however long the id is.
  const std::string safe = std::string(utf8_prefix(base, MAX_FILE_NAME_BYTES - ext.size())) + ext;
  // Both names stand for directories, so no figure could be written under them.
  return safe == "." || safe == ".." ? "_" : safe;
}

std::pair<std::string, std::string> check_label(bool available, const std::optional<std::string>& model,
                                                bool installed) {
  // The order decides: a reader that answers counts as ready even if it is not found installed.
  // The second value is a palette name, which fits a label's "tone" property. A missing model name
  // leaves the prefix alone.
  if (available) return {READER_READY_PREFIX + model.value_or(""), "GREEN"};
  if (!installed) return {READER_NOT_INSTALLED, "GOLD"};
  return {READER_NOT_REACHABLE, "RED"};
}

std::string progress_label(double percent) {
  char buf[64];
  // One decimal is shown, so 12.34 becomes "downloading 12.3%".
  std::snprintf(buf, sizeof buf, "downloading %.1f%%", percent);
  return buf;
}

std::optional<std::string> ProgressThinner::step(int64_t done, int64_t total) {
  // A total of zero or less cannot give a fraction: it counts as complete.
  const double percent = total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0;
  // Gives a label when half a percent has been gained since the last one, and at the end. With a
  // total of 1000 and the last label at 10.0, 104 gives nothing and 105 gives 10.5. Without a
  // label last_ stays as it is, so small steps add up. Further calls at or past the total give a
  // label again.
  if (percent >= last_ + 0.5 || done >= total) {
    last_ = percent;
    return progress_label(percent);
  }
  return std::nullopt;
}

// ---- Online mode ---------------------------------------------------------------------------

bool is_online(std::string_view mode_value) { return mode_value.rfind("Online", 0) == 0; }

// Tries three forms in turn: a reported error, then known fields with text and a list, then the
// raw JSON. An error hides everything else in the reply.
std::string format_online(const Json& reply) {
  if (reply.is_object()) {
    const auto error = reply.find("error");
    if (error != reply.end() && !is_empty_value(*error)) {
      const auto detail = reply.find("detail");
      const std::string detail_text = detail == reply.end() ? "" : value_text(*detail);
      return "[API error: " + value_text(*error) + "] " + first_code_points(detail_text, 400);
    }
    std::vector<std::string> entries;
    // The order of these keys is a preference: the first one that holds something is shown and the
    // rest are passed over.
    for (const char* key : {"narration", "answer", "summary", "text"}) {
      const auto it = reply.find(key);
      if (it != reply.end() && !is_empty_value(*it)) {
        entries.push_back(value_text(*it));
        break;
      }
    }
    for (const char* key : {"bridges", "results", "sources", "matches", "paths"}) {
      const auto it = reply.find(key);
      // Empty lists and values of another type are skipped, so an empty "bridges" does not hide
      // filled "results". Only the first usable list is shown.
      if (it == reply.end() || !it->is_array() || it->empty()) continue;
      // This entry begins with its own line break. Together with the break put between entries, it
      // leaves a blank line between the text and the list.
      entries.push_back("\n\u2014 " + std::string(key) + ":");
      size_t shown = 0;
      for (const Json& item : *it) {
        // The count is compared before it is raised, so eight items are shown and the ninth ends
        // the loop.
        if (shown++ == 8) break;
        std::string label;
        if (item.is_object()) {
          // An object is named by the first of these fields that holds something. If none does,
          // its bullet stays without text.
          for (const char* field : {"title", "doc", "concept", "name"}) {
            const auto f = item.find(field);
            if (f != item.end() && !is_empty_value(*f)) {
              label = value_text(*f);
              break;
            }
          }
        } else {
          label = value_text(item);
        }
        entries.push_back("  \u00B7 " + first_code_points(label, 90));
      }
      break;
    }
    if (!entries.empty()) {
      std::string out;
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += "\n";
        out += entries[i];
      }
      return out;
    }
  }
  // Reached by replies that are not objects and by objects without a filled known field. The cut
  // keeps a very large reply from flooding the pane.
  return first_code_points(vk::json::dump_indented(reply), 2500);
}

std::string reader_row_text(std::string_view reader) {
  return std::string(APP_TITLE) + " \u00B7 " + std::string(reader);
}

vk::realm::Ranking passages_ranking(const Json& settings) {
  if (!settings.is_object()) return vk::realm::Ranking::keyword;
  auto it = settings.find(PASSAGES_KEY);
  // Only the exact string "best" selects the other ranking. A missing key, another type or an
  // unknown word means the keyword count, so a damaged setting does no harm.
  const bool best = it != settings.end() && it->is_string() && it->get_ref<const std::string&>() == "best";
  return best ? vk::realm::Ranking::best : vk::realm::Ranking::keyword;
}

const char* passages_choice(vk::realm::Ranking ranking) {
  return ranking == vk::realm::Ranking::best ? PASSAGES_BEST : PASSAGES_KEYWORD;
}

// Works on the label shown in the control, while passages_ranking reads the word stored in the
// settings. The two differ, so the functions cannot stand in for each other.
vk::realm::Ranking ranking_of_choice(std::string_view choice) {
  return choice == PASSAGES_BEST ? vk::realm::Ranking::best : vk::realm::Ranking::keyword;
}

std::vector<std::string> recent_packs(const Json& settings) {
  std::vector<std::string> out;
  // find() gives end() on a value that is not an object, so odd settings simply yield an empty
  // list.
  auto it = settings.find(RECENT_PACKS_KEY);
  if (it == settings.end() || !it->is_array()) return out;
  for (const Json& v : *it) {
    // Entries that are not strings or are empty are passed over and do not use up a place.
    // Repeated paths are kept here.
    if (v.is_string() && !v.get<std::string>().empty() && out.size() < MAX_RECENT_PACKS)
      out.push_back(v.get<std::string>());
  }
  return out;
}

// Puts the path first and drops its older entry, so [a, b] with b becomes [b, a]. At the limit the
// oldest one falls off. Paths are compared as text, so they should come in one form, such as
// absolute_pack_path gives.
std::vector<std::string> with_recent_pack(const Json& settings, const std::string& path) {
  std::vector<std::string> out{path};
  for (auto& p : recent_packs(settings)) {
    if (p != path && out.size() < MAX_RECENT_PACKS) out.push_back(p);
  }
  return out;
}

std::optional<std::string> string_setting(const Json& settings, const char* key) {
  auto it = settings.find(key);
  // A missing key, a value of another type and an empty string all count as not set, so callers
  // have one case to handle.
  if (it == settings.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::pair<std::string, std::string>> server_presets() {
  return {{"LM Studio", vk::llm::preset_base("lmstudio")},
          {"Ollama", vk::llm::preset_base("ollama")},
          {"llama.cpp server", vk::llm::preset_base("llamacpp")}};
}

// Each break or tab becomes one blank, so "a\r\nb" turns into an "a" and a "b" with two blanks
// between them. The length in bytes stays the same, and characters outside ASCII are not touched.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return out;
}

}  // namespace vk::studio
