// Runs the built tessark-shard against shards from the shard writer and from the
// independent byte-level test writer, comparing its output byte for byte.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vk/fs.h"
#include "vk/shard/shard_writer.h"
#include "vk/testing/shard/raw_shard.h"

namespace vk::shard {
namespace {

namespace stdfs = std::filesystem;
using testing::RawShard;

// The status is -1 when the tool did not exit normally, for example when a signal ended it.
struct ToolRun {
  std::string out, err;
  int status = -1;
};

// Runs the tool with these arguments (no shell in between), capturing both streams.
ToolRun run_tool(const std::vector<std::string>& args) {
  vk::fs::TempDir capture;
  const stdfs::path out_file = capture.path() / "out", err_file = capture.path() / "err";
  const std::string tool = std::string(VK_BIN_DIR) + "/tessark-shard";
  // execv takes pointers to non-const characters but does not write through them.
  std::vector<char*> argv{const_cast<char*>(tool.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child leaves with _exit, so it neither flushes stdio buffers copied from the test
    // process nor runs its exit handlers. Status 126 means the redirection failed, 127 that the
    // tool could not be started.
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    ::execv(tool.c_str(), argv.data());
    ::_exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ToolRun run;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  // The files are read only after waitpid has returned, when the child's output is complete.
  run.out = vk::fs::read_file(out_file);
  run.err = vk::fs::read_file(err_file);
  return run;
}

// A shard laid out by hand: ids not in first-seen order, rows in descending order, a gap
// token between the documents (it belongs to the first), and awkward surface strings.
class IndependentShard : public ::testing::Test {
 protected:
  // Beta starts at position 8, so the gap token at 7 falls to Alpha. The symbol red stands at 0, 4
  // and 10, and its row is written as 10, 4, 0, which sets the order of the recall hits expected
  // below.
  void SetUp() override {
    RawShard shard = RawShard::of(
        {/*0*/ "fox", /*1*/ " ", /*2*/ "red", /*3*/ "it's", /*4*/ "a\"b'c", /*5*/ "back\\slash",
         /*6*/ "\t\n\r", /*7*/ "\x01\x1f\x7f", /*8*/ "\u00a0", /*9*/ "w\u00f6rld", /*10*/ "\u200b\u2028",
         /*11*/ "\U0001F600\u00e9", /*12*/ "\ue000\U0010FFFD", /*13*/ "\n", /*14*/ "#gap#", /*15*/ "end", /*16*/ "\""},
        // Alpha: "red fox\nred fox" + gap; Beta: "end red fox end"
        {2, 1, 0, 13, 2, 1, 0, 14, 15, 1, 2, 1, 0, 1, 15}, {{0, "Alpha \u00e9"}, {8, "Beta"}});
    shard.rows = testing::RowOrder::Descending;
    shard.write(dir_.path());
  }
  ToolRun tool(std::vector<std::string> args) {
    args.insert(args.begin(), {"--shard", dir_.path().string()});
    return run_tool(args);
  }
  vk::fs::TempDir dir_;
  const std::string summary_ = "shard: 2 docs \u00b7 15 tokens \u00b7 17 symbols\n";
};

// The quotes are single unless the text holds an apostrophe and no double quote; with both, the
// apostrophe is escaped. The letter ö stays as it is, while the no-break space and private-use
// characters are escaped. The id +0_1_6 is read as 16.
TEST_F(IndependentShard, PrintsTranslationsInQuotedForm) {
  struct Case {
    std::string id, line;
  } cases[] = {
      {"0", "  symbol 0 = 'fox'"},
      {"3", "  symbol 3 = \"it's\""},
      {"4", "  symbol 4 = 'a\"b\\'c'"},
      {"5", "  symbol 5 = 'back\\\\slash'"},
      {"6", "  symbol 6 = '\\t\\n\\r'"},
      {"7", "  symbol 7 = '\\x01\\x1f\\x7f'"},
      {"8", "  symbol 8 = '\\xa0'"},
      {"9", "  symbol 9 = 'w\u00f6rld'"},
      {"10", "  symbol 10 = '\\u200b\\u2028'"},
      {"11", "  symbol 11 = '\U0001F600\u00e9'"},
      {"12", "  symbol 12 = '\\ue000\\U0010fffd'"},
      {"16", "  symbol 16 = '\"'"},
      {"+0_1_6", "  symbol 16 = '\"'"},
  };
  for (const Case& c : cases) {
    const ToolRun run = tool({"--translate", c.id});
    EXPECT_EQ(run.out, summary_ + c.line + "\n") << c.id;
    EXPECT_EQ(run.status, 0) << c.id;
  }
}

// Lookup is exact: neither case nor a leading blank is adjusted. A miss prints None and still
// exits with 0. The value -x must be taken as the surface, not as an unknown option.
TEST_F(IndependentShard, LookupPrintsTheIdOrNone) {
  struct Case {
    std::string surface, line;
  } cases[] = {
      {"red", "  'red' = symbol 2"},    {"\u00a0", "  '\\xa0' = symbol 8"}, {"it's", "  \"it's\" = symbol 3"},
      {"Red", "  'Red' = symbol None"}, {" red", "  ' red' = symbol None"}, {"", "  '' = symbol None"},
      {"-x", "  '-x' = symbol None"},
  };
  for (const Case& c : cases) {
    const ToolRun run = tool({"--lookup", c.surface});
    EXPECT_EQ(run.out, summary_ + c.line + "\n") << c.surface;
    EXPECT_EQ(run.status, 0);
  }
}

// Spans are half-open and cut to 0..15, so -5 to 3 gives positions 0, 1 and 2. From 6 to 9 the
// span runs over the gap token into Beta. The huge end in the last case saturates while parsing
// and is then cut to 15, leaving positions 13 and 14.
TEST_F(IndependentShard, DecodePrintsTheClampedSpanQuoted) {
  struct Case {
    std::string a, b, line;
  } cases[] = {
      {"-5", "3", "  'red fox'"}, {"0", "4", "  'red fox\\n'"}, {"6", "9", "  'fox#gap#end'"},
      {"10", "10", "  ''"},       {"12", "3", "  ''"},          {"13", "99999999999999999999999", "  ' end'"},
  };
  for (const Case& c : cases) {
    const ToolRun run = tool({"--decode", c.a, c.b});
    EXPECT_EQ(run.out, summary_ + c.line + "\n") << c.a << " " << c.b;
    EXPECT_EQ(run.status, 0);
  }
}

// Extra blanks around and inside the phrase do not hinder the match. Hits start at positions 10, 4
// and 0, and the text around each stops at its document's borders: the second shows the gap token
// but nothing of Beta.
TEST_F(IndependentShard, RecallPrintsHitsInRowOrderWithLineBreaksKept) {
  const ToolRun run = tool({"--recall", " red   fox "});
  EXPECT_EQ(run.out, summary_ +
                         "  \u00b7 [Beta] \u2026end [red fox] end\u2026\n"
                         "  \u00b7 [Alpha \u00e9] \u2026red fox\n[red fox]#gap#\u2026\n"
                         "  \u00b7 [Alpha \u00e9] \u2026[red fox]\nred fox#gap#\u2026\n");
  EXPECT_EQ(run.status, 0);
}

// The word dog is not in the vocabulary, while fox and red are but never stand in that order with
// one blank between them. An empty phrase, in either spelling, skips the search; a phrase of
// blanks is searched and reports no match.
TEST_F(IndependentShard, RecallWithoutMatchOrWithoutPhrase) {
  EXPECT_EQ(tool({"--recall", "red dog"}).out, summary_ + "  no match\n");
  EXPECT_EQ(tool({"--recall", "fox red"}).out, summary_ + "  no match\n");
  EXPECT_EQ(tool({"--recall", ""}).out, summary_);
  EXPECT_EQ(tool({"--recall="}).out, summary_);
  EXPECT_EQ(tool({"--recall", " \t "}).out, summary_ + "  no match\n");
}

// The options are given in the reverse of the order in which their results are printed. The hits
// for end come from positions 14 and 8.
TEST_F(IndependentShard, OutputsFollowAFixedOrder) {
  const ToolRun run = tool({"--recall", "end", "--decode", "0", "3", "--lookup", "fox", "--translate", "1"});
  EXPECT_EQ(run.out, summary_ +
                         "  symbol 1 = ' '\n"
                         "  'fox' = symbol 0\n"
                         "  'red fox'\n"
                         "  \u00b7 [Beta] \u2026end red fox [end]\u2026\n"
                         "  \u00b7 [Beta] \u2026[end] red fox end\u2026\n");
  EXPECT_EQ(run.status, 0);
}

// The highest id is 16, so 17 is just outside. The longest value saturates during parsing and so
// fails as an id, not as a usage error. Translation runs before lookup, so no line for fox
// appears.
TEST_F(IndependentShard, TranslateOutOfRangeFailsAfterTheSummary) {
  for (const std::string id : {"17", "-1", "99999999999999999999"}) {
    const ToolRun run = tool({"--translate", id, "--lookup", "fox"});
    EXPECT_EQ(run.out, summary_) << id;
    EXPECT_NE(run.status, 0) << id;
    EXPECT_NE(run.status, 2) << id << ": not a usage error";
    EXPECT_NE(run.err.find("symbol id"), std::string::npos) << run.err;
  }
}

TEST(ShardTool, SummaryCountsWithCommasAndPapersFallBackToDocs) {
  vk::fs::TempDir tmp;
  ShardWriter writer;
  std::string text;
  // Each of the 1200 words is followed by a blank: 2400 tokens, and 2401 with the second
  // document's w1. The symbols are the 1200 words and the blank, since w1 is known already.
  for (int i = 0; i < 1200; ++i) text += "w" + std::to_string(i) + " ";
  writer.add_document("One", text);
  writer.add_document("Two", "w1");
  writer.finish(tmp.path() / "with", {});
  // finish is const, so the same writer can write its contents a second time with other options.
  writer.finish(tmp.path() / "without", ShardWriteOptions{.include_papers = false});
  EXPECT_EQ(run_tool({"--shard", (tmp.path() / "with").string()}).out,
            "shard: 2 docs \u00b7 2,401 tokens \u00b7 1,201 symbols\n");
  EXPECT_EQ(run_tool({"--shard", (tmp.path() / "without").string()}).out,
            "shard: 2 docs \u00b7 2,401 tokens \u00b7 1,201 symbols\n");

  // One document with a papers value of 12345 shows which of the two the summary prints.
  RawShard reported = RawShard::of({"x"}, {0}, {{0, "Only"}});
  reported.papers = 12345;
  reported.write(tmp.path() / "reported");
  EXPECT_EQ(run_tool({"--shard", (tmp.path() / "reported").string()}).out,
            "shard: 12,345 docs \u00b7 1 tokens \u00b7 1 symbols\n");
}

TEST(ShardTool, RecallOnAWrittenShard) {
  vk::fs::TempDir tmp;
  const std::vector<TitledText> docs = {{"Intro", "Hello,  w\u00f6rld\u201442_x! Hello, world."},
                                        {"Lines", "first line\nHello, world\nlast line"}};
  write_shard(tmp.path(), docs);
  const ToolRun run = run_tool({"--shard", tmp.path().string(), "--recall", "Hello, world", "--lookup", "w\u00f6rld"});
  EXPECT_EQ(run.out,
            "shard: 2 docs \u00b7 25 tokens \u00b7 14 symbols\n"
            "  'w\u00f6rld' = symbol 3\n"
            "  \u00b7 [Intro] \u2026Hello,  w\u00f6rld\u201442_x! [Hello, world].\u2026\n"
            "  \u00b7 [Lines] \u2026first line\n[Hello, world]\nlast line\u2026\n");
  EXPECT_EQ(run.status, 0);
}

// These arguments are refused before a shard is opened, so stdout lacks even the summary.
TEST(ShardTool, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"extra"},
      {"--decode", "1"},
      {"--decode", "1", "x"},
      {"--translate"},
      {"--translate", "abc"},
      {"--translate", "1.5"},
      {"--translate", ""},
      {"--translate", "1__0"},
      {"--lookup", "\xff"},
  };
  for (const std::vector<std::string>& args : cases) {
    const ToolRun run = run_tool(args);
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_NE(run.err, "") << args[0];
  }
}

// Help leaves the parser as an exception with status 0, which must not become the usage status 2.
TEST(ShardTool, HelpListsTheOptions) {
  const ToolRun run = run_tool({"--help"});
  EXPECT_EQ(run.status, 0);
  for (const char* text : {"--shard", "shard directory (holds seq/pos/offs/meta.json)", "--recall",
                           "find a verbatim phrase", "--decode A B", "decode stream span [A,B)", "--translate ID",
                           "symbol-id \u2192 surface", "--lookup", "surface token \u2192 symbol-id"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
  }
}

// Opening the shard fails before the summary is printed, and the status is 1, not the 2 of a usage
// error.
TEST(ShardTool, MissingShardFailsNamingTheFile) {
  vk::fs::TempDir tmp;
  const ToolRun run = run_tool({"--shard", (tmp.path() / "nowhere").string()});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("seq.bin"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace vk::shard
