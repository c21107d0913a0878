// The window's Qt-free core: palette, fixed texts, settings file, crash log, resource
// lookup, font choice, and every line the output pane shows. The widgets in studio.cpp
// only arrange these; everything here can be tested without a display.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vk/json.h"
#include "vk/realm/records.h"

namespace vk::studio {

using vk::json::Json;
namespace stdfs = std::filesystem;

// ---- Palette: every colour is a (light, dark) pair ---------------------------------
struct ColourPair {
  const char* light;
  const char* dark;
  const char* pick(bool dark_mode) const { return dark_mode ? dark : light; }
};

inline constexpr ColourPair BG{"#f7f3ea", "#1b1712"};
inline constexpr ColourPair PANEL{"#faf6ee", "#241f18"};
inline constexpr ColourPair ELEV{"#f1eadc", "#2b241b"};
inline constexpr ColourPair BORDER{"#e4dccc", "#3c3428"};
inline constexpr ColourPair ACCENT{"#1c4e6b", "#5a97ae"};
inline constexpr ColourPair GOLD{"#b0791f", "#c9973f"};
inline constexpr ColourPair GREEN{"#2f8f5b", "#5cc78f"};
inline constexpr ColourPair RED{"#c0533f", "#d97a63"};
inline constexpr ColourPair TEXT{"#241c10", "#ece5d6"};
inline constexpr ColourPair DIM{"#7c7160", "#9a8f7c"};
inline constexpr ColourPair ON_GREEN{"#f7f3ea", "#0e1f16"};
inline constexpr ColourPair ON_GOLD{"#2a1e04", "#1c1408"};

// The mode control's own pairs.
inline constexpr ColourPair SEG_UNSELECTED{"#8a7d64", "#2b241b"};
inline constexpr ColourPair SEG_UNSELECTED_HOVER{"#7c7160", "#3c3428"};
inline constexpr ColourPair SEG_TEXT{"#f7f3ea", "#ece5d6"};
inline constexpr ColourPair SEG_BACKGROUND{"#8a7d64", "#2b241b"};

// The palette name a label is shown in ("DIM", "GOLD", ...): the window keeps names,
// not values, so that a theme switch recolours every label at once.
const ColourPair& palette_colour(std::string_view name);  // throws InvalidArgument

// The three font families chosen at start.
struct FontFamilies {
  std::string serif = "Georgia";
  std::string sans = "Segoe UI";
  std::string mono = "Consolas";
};

// The character masked entries show for each character of a key: "•" (U+2022).
inline constexpr char32_t MASK_CHARACTER = 0x2022;

// The window's whole style sheet for one appearance: colours and fonts (sizes in pixels).
std::string style_sheet(bool dark_mode, const FontFamilies& fonts = {});

// ---- Fixed texts ---------------------------------------------------------------------
inline constexpr const char* APP_TITLE = "Veldmoran Kestrabel";
inline constexpr const char* HEADER_TITLE = "\u2B21  Veldmoran Kestrabel";
inline constexpr const char* HEADER_SUBTITLE = "read your Vossikins offline \u2014 or the live orvane online";
inline constexpr const char* THEME_TO_LIGHT = "\u2600 Light";
inline constexpr const char* THEME_TO_DARK = "\U0001F319 Dark";
inline constexpr const char* PACK_BUTTON = "Pack (.vkn)";
inline constexpr const char* NO_PACK = "none";
inline constexpr const char* OPEN_BUTTON = "Open";
inline constexpr const char* STATUS_NOT_LOADED = "not loaded";
inline constexpr const char* STATUS_LOADED = "loaded";
inline constexpr const char* READER_CAPTION = "reader";
inline constexpr const char* READER_NAME_LABEL = "Veldmoran Kestrabel \u00B7 Granite 8B, on-device";
// The reader row's name: "Veldmoran Kestrabel · " and what runs the answers.
std::string reader_row_text(std::string_view reader);
inline constexpr const char* GET_READER_BUTTON = "Get reader";
inline constexpr const char* CHECK_BUTTON = "Check";
inline constexpr const char* READER_IDLE = "\u2014";
inline constexpr const char* MODE_CAPTION = "mode";
// How Ask ranks the passages the reader answers from.
inline constexpr const char* PASSAGES_CAPTION = "Passages:";
inline constexpr const char* PASSAGES_KEYWORD = "keyword count";
inline constexpr const char* PASSAGES_BEST = "best match";
inline constexpr const char* MODE_OFFLINE = "Offline \u00B7 my packs";
inline constexpr const char* MODE_ONLINE = "Online \u00B7 orvane";
inline constexpr const char* KEY_CAPTION = "Dovra key";
inline constexpr const char* API_KEY_PREFIX = "vdk_";
inline constexpr const char* QUESTION_PLACEHOLDER = "ask a question answered only from this realm\u2026";
inline constexpr const char* ASK_BUTTON = "Ask (grounded)";
inline constexpr const char* RECALL_BUTTON = "Recall (verbatim)";
inline constexpr const char* FIGURES_BUTTON = "\U0001F4F7 Figures";
inline constexpr const char* STOP_BUTTON = "Stop";
inline constexpr const char* ASK_BUSY = "Answering\u2026";
inline constexpr const char* CLEAR_BUTTON = "Clear";
inline constexpr const char* RECENT_BUTTON = "Recent";
inline constexpr const char* MODEL_BUTTON = "Model\u2026";
// Several packs searched together: "Add" opens packs beside the open ones.
inline constexpr const char* ADD_BUTTON = "Add";
inline constexpr const char* ADD_PACKS_ITEM = "Packs\u2026";
inline constexpr const char* ADD_FOLDER_ITEM = "A folder of packs\u2026";
inline constexpr const char* PACKS_CAPTION = "open packs";
inline constexpr const char* REMOVE_BUTTON = "Remove";
std::string packs_chosen_label(size_t count);                                  // "3 packs"
std::string pack_list_entry(std::string_view name, std::string_view summary);  // "name — summary"
std::string pack_removed_line(std::string_view name);                          // "Closed the pack “name”."
std::string pack_already_open_line(std::string_view path);
// The credential store gave no answer about the key (why: KeyReading::problem).
std::string keyring_problem_line(std::string_view problem);
inline constexpr const char* THINKING = "thinking\u2026";
inline constexpr const char* NO_MODEL_CHOSEN = "no model file found";
inline constexpr const char* STOPPED_LINE = "[answer stopped]";
inline constexpr const char* HELP_TEXT =
    "\nKeys: Ctrl+O open a pack \u00B7 Ctrl+L the question \u00B7 Return ask \u00B7 Ctrl+F recall \u00B7 "
    "Escape stop the answer \u00B7 Up/Down earlier questions \u00B7 Ctrl+Q quit. Drop a .vkn on the window to open it; "
    "click a source to read its whole passage.";
inline constexpr const char* VIEWER_FAILED_PREFIX = "  could not open an image viewer; the figures are in ";
inline constexpr const char* MAKER_WEBSITE = "https://veldmoran.com";

inline constexpr const char* OFFLINE_HINT = "answers from the opened pack via the local reader";
inline constexpr const char* ONLINE_HINT = "answers from the live 4.3M-paper orvane \u2014 no pack or model needed";

inline constexpr const char* STARTUP_HINT =
    "Choose a pack file with \u201CPack (.vkn)\u201D, then press Open to load it.";
inline constexpr const char* CHOOSE_PACK_FIRST = "Choose a pack file first with \u201CPack (.vkn)\u201D.";
inline constexpr const char* OPENING_PACK = "Opening the pack\u2026";
inline constexpr const char* ASK_NEEDS_PACK = "Open a pack first, or switch to Online mode.";
inline constexpr const char* RECALL_NEEDS_PACK = "Open a pack first.";
inline constexpr const char* NO_VERBATIM_MATCH = "  no verbatim match.";

inline constexpr const char* ONLINE_NEEDS_KEY =
    "Online mode needs your Veldmoran Dovra API key \u2014 paste it in the 'Dovra key' field.";

// Reader label texts.
inline constexpr const char* READER_READY_PREFIX = "ready \u00B7 ";
inline constexpr const char* READER_NOT_INSTALLED = "reader not installed \u2014 click Get reader";
inline constexpr const char* READER_NOT_REACHABLE = "not reachable";
inline constexpr const char* READER_ALREADY_INSTALLED = "reader already installed";
inline constexpr const char* READER_KEY_REQUIRED = "Dovra key required";
inline constexpr const char* READER_DOWNLOAD_FAILED = "download failed";
inline constexpr const char* READER_INSTALLED = "reader installed";
inline constexpr const char* READER_VERIFYING = "verifying\u2026";
inline constexpr const char* DOWNLOAD_ALREADY_RUNNING =
    "The reader download is already running; its progress shows beside Check.";
inline constexpr const char* DOWNLOAD_NEEDS_KEY =
    "\nThe reader download needs your Veldmoran Dovra key: paste it into the \u2018Dovra key\u2019 "
    "field above, then click Get reader again.";

// First-run dialog.
inline constexpr const char* DIALOG_TITLE = "Veldmoran Kestrabel \u2014 your Dovra key";
inline constexpr const char* DIALOG_HEADING = "\u2B21  Welcome to Veldmoran Kestrabel";
inline constexpr const char* DIALOG_TEXT =
    "Paste your Veldmoran Dovra key to download the reader and use the live\n"
    "orvane. You can open packs you already have without one.";
inline constexpr const char* DIALOG_SAVE = "Save & continue";
inline constexpr const char* DIALOG_GET_KEY = "Get a key \u2197";
inline constexpr const char* DIALOG_SKIP = "Skip for now";

std::string key_field_placeholder();   // prefix + "…  (Dovra key)"
std::string dialog_key_placeholder();  // prefix + "…"
std::string dialog_hint();             // "Find it at " + website + " → …"

// Crash path.
std::string crash_message(const stdfs::path& log_path);

// ---- Settings file and crash log -------------------------------------------------------
// ~/.veldmoran/config.json; creates ~/.veldmoran (with parents) on every call.
// Throws vk::FileError when the directory cannot be made.
stdfs::path config_path();
// The settings map; an empty object on any failure or when the top level is no object.
Json load_config();
// Writes the whole map in the compact form; every failure is swallowed. A settings file
// that cannot be read as a map is first moved aside to "config.json.bad" (said on
// standard error), so that the user's settings in it are not lost.
void save_config(const Json& settings);
// Loads, changes one member (or removes it when `value` is nothing), saves.
void update_config(const std::string& key, const std::optional<Json>& value);

// Settings members of the window beyond the specified ones.
inline constexpr const char* RECENT_PACKS_KEY = "recent_packs";    // newest first
inline constexpr const char* READER_GGUF_KEY = "reader_gguf";      // the chosen model file
inline constexpr const char* READER_SERVER_KEY = "reader_server";  // the chosen server's base URL
inline constexpr const char* PASSAGES_KEY = "passages";            // "keyword" or "best"
inline constexpr size_t MAX_RECENT_PACKS = 8;
// The ranking the settings choose for Ask: best passages only when "passages" is "best".
vk::realm::Ranking passages_ranking(const Json& settings);
// The control's value for a ranking, and the ranking of a control value.
const char* passages_choice(vk::realm::Ranking ranking);
vk::realm::Ranking ranking_of_choice(std::string_view choice);

// A pack's path as the window keeps it (recent packs, the open packs): absolute and
// normalised; as given when it cannot be made absolute.
std::string absolute_pack_path(const std::string& path);
// The recent packs of the settings (strings only, newest first).
std::vector<std::string> recent_packs(const Json& settings);
// The list with `path` first, without repeats, at most MAX_RECENT_PACKS long.
std::vector<std::string> with_recent_pack(const Json& settings, const std::string& path);
// A string member of the settings, or nothing when absent, empty or not a string.
std::optional<std::string> string_setting(const Json& settings, const char* key);

// Server presets of the model chooser: (label, base URL).
std::vector<std::pair<std::string, std::string>> server_presets();

// ~/.veldmoran/kestrabel-crash.log (nothing is created here).
stdfs::path crash_log_path();
// Creates the directory and replaces the log's content; every failure is ignored.
void write_crash_log(std::string_view report) noexcept;

// ---- Resources and fonts ------------------------------------------------------------
// The first of bases/name that exists, else `name` itself.
stdfs::path resource_path(const std::string& name, const std::vector<stdfs::path>& bases);
// The bases for this installation: the packaged data directory (when installed),
// the program's directory, and its `build` subdirectory.
std::vector<stdfs::path> resource_bases(const stdfs::path& program_dir);

// `preferred` when it is exactly one of `families`, else `fallback` (also when the list
// could not be had).
std::string brand_font(const std::string& preferred, const std::string& fallback,
                       const std::optional<std::vector<std::string>>& families);

// ---- Values and small text forms ------------------------------------------------------
// Null, false, zero, "", [] and {} are empty; everything else is not.
bool is_empty_value(const Json& value);
// A string as itself, null as "", anything else in the compact JSON form.
std::string value_text(const Json& value);
// White space removed at the end only (every Unicode white-space character).
std::string strip_end(std::string_view text);
// The report of an error: its kind, its message, and the errors nested inside it.
std::string error_report(const std::exception_ptr& error);
// Just the message of an error.
std::string error_message(const std::exception_ptr& error);
// Line breaks and tabs as spaces: text shown on one pane line.
std::string one_line(std::string_view text);

// ---- Output pane lines (the pack's own record lines are in vk/realm/lines.h) ----------
std::string ask_echo(std::string_view question);     // "\n▸ " + question
std::string recall_echo(std::string_view phrase);    // "\n▸ recall: " + phrase
std::string online_echo(std::string_view question);  // "\n▸ " + q + "   [online · orvane]"
// With `packs` (a library's answer), each source is followed by its pack's name.
std::string answer_message(std::string_view answer, const std::vector<std::string>& sources,
                           const std::vector<std::string>& packs = {});
std::string source_pack_suffix(std::string_view pack);  // " (" + pack + ")"
std::string note_line(std::string_view note);
std::string figures_armed_line(size_t count, std::string_view label);
std::string decoding_line(size_t count);
std::string opened_line(size_t count);
std::string download_announcement(std::string_view size_text);
std::string download_failed_line(std::string_view message);
std::string reader_ready_line(std::string_view path);
std::string online_failed_line(std::string_view message);

// The longest file name, in bytes, that common file systems accept.
inline constexpr size_t MAX_FILE_NAME_BYTES = 255;

// The file name of one decoded figure, safe as a single path component: the label's first
// 30 characters (or "figure"), "_", the id and the extension. A name longer than
// MAX_FILE_NAME_BYTES keeps its extension and loses the end of the id.
std::string figure_file_name(std::string_view label, std::string_view id, std::string_view extension);

// The reader label after Check: (text, palette name).
std::pair<std::string, std::string> check_label(bool available, const std::optional<std::string>& model,
                                                bool installed);

// Download progress thinned to changes of at least half a point (and every call at or
// past the full size). Not thread-safe: one download worker owns one.
class ProgressThinner {
 public:
  // The label text to post for this call, or nothing.
  std::optional<std::string> step(int64_t done, int64_t total);

 private:
  double last_ = 0.0;
};
std::string progress_label(double percent);  // "downloading 37.5%"

// Online mode.
bool is_online(std::string_view mode_value);
std::string format_online(const Json& reply);

}  // namespace vk::studio
