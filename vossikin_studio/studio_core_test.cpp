/*
 * Pins the core's behaviour by comparing what it returns, mostly whole strings down to each space
 * and newline, with literals, so a change of wording has to be made here as well. Length limits
 * are tested with multi-byte characters, which tells a cut by code points from a cut by bytes. The
 * settings and crash log tests work on real files: each first creates a TempHome, and the path
 * functions then resolve below it. The resource test builds its own small installation tree, while
 * the remaining tests need no files.
 */
#include "studio_core.h"

#include "vk/testing/studio/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/text.h"

namespace vk::studio {
namespace {

namespace stdfs = std::filesystem;

using testing::TempHome;

// With one UTF-8 character as `s`, `n` is the length in code points and not in bytes: repeat("é",
// 90) is 90 characters in 180 bytes.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ---- format_online ------------------------------------------------------------------------

struct OnlineCase {
  // Shown through SCOPED_TRACE when a row fails, since every row runs the same assertion.
  const char* name;
  // JSON source text, parsed in the loop; `expected` is the complete output for it and not a
  // fragment.
  std::string reply;
  std::string expected;
};

// The rows fix an order of precedence. A non-empty error wins over everything else, even beside a
// narration. Otherwise the first non-empty lead is shown, followed by the first non-empty array
// among the known lists, so results come before sources. Items without a usable label still get
// their bullet. A reply with neither lead nor list falls back to indented JSON. A list without a
// lead keeps the newline before its heading.
TEST(FormatOnline, TableOfReplies) {
  // Exactly the longest label that is shown. The last row appends "xyz", making 93 characters, and
  // expects these 90 back.
  const std::string concept90 = repeat("c", 90);
  const OnlineCase cases[] = {
      {"narration and bridges",
       R"({"narration": "Two lines\nof text", "bridges": [{"concept": "A"}, {"concept": "B"}]})",
       "Two lines\nof text\n\n\u2014 bridges:\n  \u00B7 A\n  \u00B7 B"},
      {"empty narration falls to answer", R"({"narration": "", "answer": "the answer", "summary": "no"})",
       "the answer"},
      {"null, false and zero leads are empty", R"({"narration": null, "answer": false, "summary": 0, "text": "t"})",
       "t"},
      {"only the first non-empty lead", R"({"summary": "s", "text": "t"})", "s"},
      {"empty bridges fall to results", R"({"bridges": [], "results": [{"title": "R1"}], "sources": ["x"]})",
       "\n\u2014 results:\n  \u00B7 R1"},
      {"a list that is no array is passed over", R"({"bridges": {"a": 1}, "paths": ["p"]})",
       "\n\u2014 paths:\n  \u00B7 p"},
      {"plain strings and other items", R"({"matches": ["one", 2, true]})",
       "\n\u2014 matches:\n  \u00B7 one\n  \u00B7 2\n  \u00B7 true"},
      {"label preference title, doc, concept, name",
       R"({"sources": [{"name": "n", "concept": "c", "doc": "d"}, {"name": "n", "title": ""}, {"other": 1}]})",
       "\n\u2014 sources:\n  \u00B7 d\n  \u00B7 n\n  \u00B7 "},
      {"error with detail", R"({"error": "quota", "detail": "try later", "narration": "x"})",
       "[API error: quota] try later"},
      {"error without detail", R"({"error": "quota"})", "[API error: quota] "},
      {"non-string error and detail", R"({"error": 401, "detail": {"why": "key"}})",
       "[API error: 401] {\"why\": \"key\"}"},
      {"error false is no error", R"({"error": false, "narration": "fine"})", "fine"},
      {"error empty text is no error", R"({"error": "", "text": "fine"})", "fine"},
      {"array reply shows as indented JSON", R"([1, {"a": []}])", "[\n  1,\n  {\n    \"a\": []\n  }\n]"},
      {"unknown members show as indented JSON", R"({"caf\u00e9": "\u00fc\ud83d\ude00", "n": {}})",
       "{\n  \"caf\\u00e9\": \"\\u00fc\\ud83d\\ude00\",\n  \"n\": {}\n}"},
      {"object with only empty known members", R"({"narration": "", "bridges": []})",
       "{\n  \"narration\": \"\",\n  \"bridges\": []\n}"},
      {"long label cut to 90", R"({"bridges": [{"concept": ")" + concept90 + "xyz\"}]}",
       "\n\u2014 bridges:\n  \u00B7 " + concept90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_online(vk::json::Json::parse(c.reply)), c.expected);
  }
}

// Two limits at once: 12 items shrink to 8, and each label to 90 code points, which is 180 bytes
// here. A cut at 90 bytes would leave only 45 letters.
TEST(FormatOnline, EightItemsAtMostAndLabelsCutByCodePoints) {
  vk::json::Json reply = {{"narration", "N"}, {"bridges", vk::json::Json::array()}};
  const std::string long_label = repeat("\u00e9", 100);  // two bytes each
  // The item's number stands after the 100th letter and so falls to the cut, which is why all
  // eight expected lines are the same.
  for (int i = 0; i < 12; ++i) reply["bridges"].push_back({{"concept", long_label + std::to_string(i)}});
  const std::string text = format_online(reply);
  std::string expected = "N\n\n\u2014 bridges:";
  for (int i = 0; i < 8; ++i) expected += "\n  \u00B7 " + repeat("\u00e9", 90);
  EXPECT_EQ(text, expected);
}

// Only the detail is shortened: 450 letters become 400, or 800 bytes, and the error prefix does
// not count towards the limit.
TEST(FormatOnline, DetailCutTo400CodePoints) {
  const std::string detail = repeat("\u00fc", 450);
  const std::string text = format_online({{"error", "bad"}, {"detail", detail}});
  EXPECT_EQ(text, "[API error: bad] " + repeat("\u00fc", 400));
}

TEST(FormatOnline, IndentedFormCutAt2500) {
  vk::json::Json reply = vk::json::Json::array();
  for (int i = 0; i < 400; ++i) reply.push_back("\u00e9t\u00e9 " + std::to_string(i));
  const std::string full = vk::json::dump_indented(reply);
  // Guards the test itself: with a shorter dump nothing would be cut, and the comparison with
  // substr would prove nothing.
  ASSERT_GT(full.size(), 2500u);
  const std::string text = format_online(reply);
  EXPECT_EQ(text.size(), 2500u);
  EXPECT_EQ(text, full.substr(0, 2500));
  EXPECT_NE(text.find("\\u00e9"), std::string::npos);  // escaped, so all ASCII
  for (unsigned char ch : text) EXPECT_LT(ch, 0x80);
}

// Replies without members have no lead or list to look for, so they appear as JSON: a string keeps
// its quotes, and an empty object stays "{}".
TEST(FormatOnline, ScalarReplies) {
  EXPECT_EQ(format_online(vk::json::Json("just text")), "\"just text\"");
  EXPECT_EQ(format_online(vk::json::Json(nullptr)), "null");
  EXPECT_EQ(format_online(vk::json::Json::object()), "{}");
}

// ---- Pane lines ------------------------------------------------------------------------------

TEST(PaneLines, AnswerAndPassagesCutByCodePoints) {
  // 45 letters of two bytes each; the line keeps 40 of them, 80 bytes, and adds no mark for the
  // cut.
  const std::string long_source = repeat("\u00c5", 45);
  EXPECT_EQ(answer_message("It is so.", {long_source, "B"}),
            "\nIt is so.\n\u2014 sources: " + repeat("\u00c5", 40) + ", B");
  // The heading stays, with its trailing space, when there are no sources.
  EXPECT_EQ(answer_message("x", {}), "\nx\n\u2014 sources: ");
  EXPECT_EQ(note_line(""), "[]");
}

TEST(PaneLines, FigureLines) {
  // The label is cut to 50 characters inside the quotation marks, so the closing mark and the
  // instruction after it survive a long label.
  EXPECT_EQ(figures_armed_line(15, repeat("L", 60)), "  \U0001F4F7 15 figure(s) for \u201C" + repeat("L", 50) +
                                                         "\u201D \u2014 click \U0001F4F7 Figures to view.");
  EXPECT_EQ(decoding_line(15), "decoding 15 figure(s)\u2026");
  EXPECT_EQ(opened_line(0), "  opened 0 figure(s) in your image viewer.");
}

TEST(PaneLines, EchoesAndReaderLines) {
  // The echo lines bring their own leading newline, while the bracketed failure lines below do
  // not.
  EXPECT_EQ(ask_echo("why?"), "\n\u25B8 why?");
  EXPECT_EQ(recall_echo("a b"), "\n\u25B8 recall: a b");
  EXPECT_EQ(online_echo("q"), "\n\u25B8 q   [online \u00B7 orvane]");
  EXPECT_EQ(download_announcement("4.6 GB"),
            "\nDownloading the Veldmoran Kestrabel reader (4.6 GB) \u2014 one time; every pack reuses it. "
            "Resumable if the connection drops.");
  EXPECT_EQ(download_failed_line("boom"), "[reader download failed: boom]");
  EXPECT_EQ(reader_ready_line("/m/x.gguf"), "Reader ready (verified): /m/x.gguf");
  EXPECT_EQ(online_failed_line("refused"), "[online query failed: refused]");
}

// The label is cut to 30 characters before its white space is trimmed. The row with a long run of
// leading spaces shows the order: its words begin after the 30th character, so the trimmed rest is
// empty and "figure" takes its place. Trimming first would give "late words". Slashes,
// backslashes, colons and inner tabs become underscores, in the id as well as in the label.
TEST(FigureFileName, SafeAsOneComponent) {
  struct Case {
    const char* label;
    const char* id;
    const char* ext;
    const char* expected;
  } cases[] = {
      {"Memory barriers", "f1", ".png", "Memory barriers_f1.png"},
      {"   \t  ", "f2", ".jpg", "figure_f2.jpg"},
      {"", "f3", ".png", "figure_f3.png"},
      {"                                   late words", "f4", ".png", "figure_f4.png"},
      {"a/b\\c:d", "x/y:z\\w", ".png", "a_b_c_d_x_y_z_w.png"},
      {"tab\there", "id", ".png", "tab_here_id.png"},
      {"  padded  ", "7", ".jpg", "padded_7.jpg"},
      {"0123456789012345678901234567890123456789", "id", ".png", "012345678901234567890123456789_id.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = figure_file_name(c.label, c.id, c.ext);
    EXPECT_EQ(name, c.expected);
    EXPECT_TRUE(vk::fs::is_single_path_component(name));
  }
}

// The limit counts bytes of the whole name. "Memory barriers_" takes 16 and ".png" takes 4, which
// leaves 255 - 20 = 235 for the id.
TEST(FigureFileName, LongIdsAreCutToANameTheFileSystemAccepts) {
  EXPECT_EQ(figure_file_name("Memory barriers", repeat("x", 300), ".png"),
            "Memory barriers_" + repeat("x", 235) + ".png");
  // Cut between code points: 16 + 2 * 117 bytes leave no room for a 118th two-byte one.
  EXPECT_EQ(figure_file_name("Memory barriers", repeat("\u00e9", 200), ".jpg"),
            "Memory barriers_" + repeat("\u00e9", 117) + ".jpg");
  // The largest label part possible: 30 characters of four bytes are 120 bytes. With one separator
  // and four bytes of extension, 130 remain for the id, whose slashes have become underscores; the
  // expected 131 underscores include the separator.
  const std::string longest = figure_file_name(repeat("\U0001F4F7", 40), repeat("/", 400), ".png");
  EXPECT_EQ(longest, repeat("\U0001F4F7", 30) + repeat("_", 131) + ".png");
  EXPECT_EQ(longest.size(), MAX_FILE_NAME_BYTES);
  // One byte too many: 1 + 1 + 250 + 4 = 256, so the id loses a single character.
  EXPECT_EQ(figure_file_name("A", repeat("b", 250), ".png").size(), MAX_FILE_NAME_BYTES);
  EXPECT_EQ(figure_file_name("A", repeat("b", 249), ".png"), "A_" + repeat("b", 249) + ".png");  // 255: unchanged
}

// `installed` matters only when the reader is unavailable: the first call is ready although it
// passes false. The second string names a palette entry, not a colour value.
TEST(CheckLabel, ThreeOutcomes) {
  EXPECT_EQ(check_label(true, std::string("phi-4"), false),
            std::make_pair(std::string("ready \u00B7 phi-4"), std::string("GREEN")));
  // Without a model name the prefix stands alone, with its trailing space.
  EXPECT_EQ(check_label(true, std::nullopt, true).first, "ready \u00B7 ");
  EXPECT_EQ(check_label(false, std::nullopt, false),
            std::make_pair(std::string("reader not installed \u2014 click Get reader"), std::string("GOLD")));
  EXPECT_EQ(check_label(false, std::nullopt, true), std::make_pair(std::string("not reachable"), std::string("RED")));
}

TEST(ProgressThinner, HalfPointStepsAndTheEnd) {
  ProgressThinner t;
  const int64_t total = 1000;
  std::vector<std::string> shown;
  // Each call advances by 0.1 point, so a label is due on every fifth one: 0.5, 1.0 and so on up
  // to 100.0, which makes 200 labels from 1000 calls.
  for (int64_t done = 1; done <= total; done += 1)
    if (auto label = t.step(done, total)) shown.push_back(*label);
  ASSERT_EQ(shown.size(), 200u);
  EXPECT_EQ(shown.front(), "downloading 0.5%");
  EXPECT_EQ(shown[1], "downloading 1.0%");
  EXPECT_EQ(shown.back(), "downloading 100.0%");
  // Every call at or past the full size is shown.
  EXPECT_EQ(t.step(total, total).value_or(""), "downloading 100.0%");
}

TEST(ProgressThinner, ResumedDownloadShowsItsPercentFirst) {
  ProgressThinner t;
  EXPECT_EQ(t.step(375, 1000).value_or(""), "downloading 37.5%");
  // 37.9 is only 0.4 past the label shown last. The suppressed value must not become the new
  // reference: the next call, at 38.01, is posted because it is compared with 37.5, whereas
  // against 37.9 it would be dropped.
  EXPECT_FALSE(t.step(379, 1000));
  EXPECT_EQ(t.step(3801, 10000).value_or(""), "downloading 38.0%");
  // Uneven chunks keep the exact fraction's one decimal.
  EXPECT_EQ(t.step(2 * 4942872832LL / 3, 4942872832LL).value_or(""), "downloading 66.7%");
  // A total of zero counts as finished and must not lead to a division by zero.
  ProgressThinner zero;
  EXPECT_EQ(zero.step(0, 0).value_or(""), "downloading 100.0%");
}

TEST(Mode, OnlineIsAPrefix) {
  EXPECT_TRUE(is_online(MODE_ONLINE));
  EXPECT_FALSE(is_online(MODE_OFFLINE));
  // The prefix alone is enough, so the text after it may change; its capital letter may not.
  EXPECT_TRUE(is_online("Online"));
  EXPECT_FALSE(is_online("online"));
}

// ---- Values and text ------------------------------------------------------------------------

TEST(Values, EmptyValues) {
  // Zero is empty in its integer and its floating-point form.
  for (const char* empty : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
    EXPECT_TRUE(is_empty_value(vk::json::Json::parse(empty))) << empty;
  // Containers are judged by whether they have elements, not by what these hold: [0] and {"a":
  // null} are not empty, and neither is a string of one space.
  for (const char* full : {"true", "1", "-1", "0.5", "\" \"", "[0]", "{\"a\": null}"})
    EXPECT_FALSE(is_empty_value(vk::json::Json::parse(full))) << full;
}

TEST(Text, StripEndKeepsTheStart) {
  EXPECT_EQ(strip_end("\nhello  \n\n \t"), "\nhello");
  // No-break space, ideographic space and paragraph separator take two or three bytes each, so the
  // end has to be read as code points.
  EXPECT_EQ(strip_end("a\u00a0\u3000\u2029"), "a");
  EXPECT_EQ(strip_end("   "), "");
  EXPECT_EQ(strip_end("x\u00e9"), "x\u00e9");
}

TEST(ErrorReport, NamesKindMessageAndCauses) {
  try {
    try {
      throw vk::FileError("/x: No such file");
    } catch (...) {
      // Keeps the exception being handled inside the new one, which is where the report gets its
      // "caused by" line.
      std::throw_with_nested(vk::Error("opening failed"));
    }
  } catch (...) {
    const std::string report = error_report(std::current_exception());
    EXPECT_NE(report.find("vk::Error"), std::string::npos) << report;
    EXPECT_NE(report.find("opening failed"), std::string::npos);
    EXPECT_NE(report.find("caused by: vk::FileError: /x: No such file"), std::string::npos) << report;
    // The message alone leaves out the kind and the nested cause, which only the report carries.
    EXPECT_EQ(error_message(std::current_exception()), "opening failed");
  }
}

// ---- Settings file ----------------------------------------------------------------------------

TEST(Settings, RoundTripKeepsUnknownMembersInCompactForm) {
  TempHome home;
  // A missing file reads as an empty map. The call also creates the settings directory, which the
  // write below relies on.
  EXPECT_TRUE(load_config().empty());
  ASSERT_TRUE(stdfs::is_directory(home.path() / ".veldmoran"));  // made by config_path
  vk::fs::write_file(home.settings(), R"({"zeta": [1, 2], "api_key": "k", "caf\u00e9": "\u00fc"})");
  Json settings = load_config();
  settings.erase("api_key");
  settings["seen_welcome"] = true;
  save_config(settings);
  EXPECT_EQ(vk::fs::read_file(home.settings()),
            "{\"zeta\": [1, 2], \"caf\\u00e9\": \"\\u00fc\", \"seen_welcome\": true}");
  // Each update reads the file again before writing it, so the second one builds on what the first
  // has saved.
  update_config("other", Json("x\u00e9"));
  update_config("zeta", std::nullopt);
  EXPECT_EQ(vk::fs::read_file(home.settings()),
            "{\"caf\\u00e9\": \"\\u00fc\", \"seen_welcome\": true, \"other\": \"x\\u00e9\"}");
}

TEST(Settings, BadFilesReadAsEmptyAndAreRewrittenAsObjects) {
  TempHome home;
  // Called only for its side effect: the directory must exist before the loop can write into it.
  config_path();
  // Some of these are valid JSON but no object, others do not parse at all; both kinds must load
  // as an empty map.
  for (const char* bad : {"{not json", "[1, 2]", "\"text\"", "", "\xff\xfe"}) {
    vk::fs::write_file(home.settings(), bad);
    EXPECT_TRUE(load_config().is_object());
    EXPECT_TRUE(load_config().empty()) << bad;
  }
  // The file still holds the last bad content of the loop, so this update starts from an empty map
  // and writes its one member.
  update_config("seen_welcome", Json(true));
  EXPECT_EQ(vk::fs::read_file(home.settings()), "{\"seen_welcome\": true}");
}

TEST(Settings, UnusableHomeGivesEmptyMapAndSavesNothing) {
  TempHome home;
  // A file where the settings directory should be: it cannot be made.
  vk::fs::write_file(home.path() / ".veldmoran", "in the way");
  // config_path is the one call here that reports the failure; loading, saving and updating the
  // settings absorb it.
  EXPECT_THROW(config_path(), vk::FileError);
  EXPECT_TRUE(load_config().empty());
  save_config({{"seen_welcome", true}});
  update_config("seen_welcome", Json(true));
  EXPECT_EQ(vk::fs::read_file(home.path() / ".veldmoran"), "in the way");
  // Reaching the end of the test is the check: the function is noexcept, so an escaping exception
  // would end the whole program.
  write_crash_log("report");  // ignored
}

TEST(Settings, UnwritableDirectorySavesNothingQuietly) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores file permissions";
  TempHome home;
  config_path();
  // Octal 0500 lets the owner read and enter the directory but not create files in it.
  ASSERT_EQ(chmod((home.path() / ".veldmoran").c_str(), 0500), 0);
  save_config({{"seen_welcome", true}});
  EXPECT_FALSE(stdfs::exists(home.settings()));
  // Write permission comes back before the temporary home goes out of scope, so that entries below
  // it can be removed again.
  chmod((home.path() / ".veldmoran").c_str(), 0700);
}

TEST(CrashLog, ReplacesEarlierContent) {
  TempHome home;
  write_crash_log("first report, a long one");
  // Shorter than the first report on purpose: overwriting without truncating would leave
  // "secondreport, a long one".
  write_crash_log("second");
  EXPECT_EQ(crash_log_path(), home.path() / ".veldmoran" / "kestrabel-crash.log");
  EXPECT_EQ(vk::fs::read_file(crash_log_path()), "second");
  EXPECT_EQ(crash_message("/h/.veldmoran/kestrabel-crash.log"),
            "Kestrabel couldn't start.\n\nDetails were saved to:\n/h/.veldmoran/kestrabel-crash.log");
}

// ---- Resources and fonts ------------------------------------------------------------------------

TEST(Resources, FirstExistingBaseWins) {
  // "both.txt" exists under all three bases with different content, and "only_in_build.txt" only
  // under the last, so the path returned shows which base was used.
  vk::fs::TempDir root("studio_res_");
  const stdfs::path bin = root.path() / "bin";
  stdfs::create_directories(bin / "build");
  stdfs::create_directories(root.path() / "share" / "veldmoran-kestrabel");
  vk::fs::write_file(bin / "build" / "only_in_build.txt", "b");
  vk::fs::write_file(bin / "both.txt", "p");
  vk::fs::write_file(bin / "build" / "both.txt", "b");
  vk::fs::write_file(root.path() / "share" / "veldmoran-kestrabel" / "both.txt", "s");
  // The packaged data directory is found beside `bin`, as ../share/veldmoran-kestrabel, and comes
  // before the program's own directory and its build subdirectory.
  const auto bases = resource_bases(bin);
  ASSERT_EQ(bases.size(), 3u);
  EXPECT_EQ(resource_path("both.txt", bases), root.path() / "share" / "veldmoran-kestrabel" / "both.txt");
  EXPECT_EQ(resource_path("only_in_build.txt", bases), bin / "build" / "only_in_build.txt");
  // A name found nowhere comes back unchanged, as a relative path, rather than as an error.
  EXPECT_EQ(resource_path("nowhere.ico", bases), stdfs::path("nowhere.ico"));
  // Not installed: no packaged data directory applies.
  EXPECT_EQ(resource_bases(root.path() / "build").size(), 2u);
}

TEST(Fonts, PreferredOnlyWhenExactlyInstalled) {
  const std::vector<std::string> families = {"DejaVu Sans", "Inter", "crimson pro"};
  EXPECT_EQ(brand_font("Inter", "Segoe UI", families), "Inter");
  EXPECT_EQ(brand_font("Crimson Pro", "Georgia", families), "Georgia");  // case-sensitive
  EXPECT_EQ(brand_font("Inter", "Segoe UI", std::nullopt), "Segoe UI");
}

TEST(Palette, PairsAndStyleSheetFollowTheAppearance) {
  EXPECT_STREQ(palette_colour("GOLD").pick(true), "#c9973f");
  EXPECT_STREQ(palette_colour("GOLD").pick(false), "#b0791f");
  EXPECT_THROW(palette_colour("PINK"), vk::InvalidArgument);
  const std::string dark = style_sheet(true), light = style_sheet(false);
  // Labels are coloured through their `tone` property, which holds a palette name; the same
  // selector therefore appears in both sheets with different values.
  EXPECT_NE(dark.find("QLabel[tone=\"DIM\"] { color: #9a8f7c;"), std::string::npos);
  EXPECT_NE(light.find("QLabel[tone=\"DIM\"] { color: #7c7160;"), std::string::npos);
  EXPECT_NE(dark.find("QTextBrowser#out { background-color: #2b241b; color: #ece5d6; border: 1px solid #3c3428;"),
            std::string::npos);
  // The families are given by position: serif, sans, mono. Swapping the fields of FontFamilies
  // would still compile but would mix up the fonts.
  const std::string fonts = style_sheet(true, {"Crimson Pro", "Inter", "JetBrains Mono"});
  EXPECT_NE(fonts.find("QLabel#title { font-family: \"Crimson Pro\"; font-size: 25px; font-weight: bold; }"),
            std::string::npos);
  EXPECT_NE(fonts.find("font-family: \"JetBrains Mono\"; font-size: 12px;"), std::string::npos);
  // The dark background value is no pair's light value, so finding it here would mean that a dark
  // colour had slipped in.
  EXPECT_EQ(light.find("#1b1712"), std::string::npos);  // no dark value in the light sheet
}

TEST(Texts, Placeholders) {
  // Built from the constants, so a new prefix or website needs no change here; only the wording
  // around them is fixed.
  EXPECT_EQ(key_field_placeholder(), std::string(API_KEY_PREFIX) + "\u2026  (Dovra key)");
  EXPECT_EQ(dialog_key_placeholder(), std::string(API_KEY_PREFIX) + "\u2026");
  EXPECT_EQ(dialog_hint(),
            std::string("Find it at ") + MAKER_WEBSITE + " \u2192 your account \u2192 API keys (Dovra).");
}

}  // namespace
}  // namespace vk::studio
