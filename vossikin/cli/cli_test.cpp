// The vossikin tool on packs from the test-only writer: exact --json output, readable
// lines, exit statuses, figures, and that every command leaves no work directory behind.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "vk/fs.h"
#include "vk/json.h"
#include "vk/testing/common/shell.h"
#include "vk/testing/realm/test_pack.h"
#include "vk/tsk/encoder.h"

namespace {

namespace stdfs = std::filesystem;
using vk::realm::testing::TestZip;
using vk::shard::TitledText;

// What one run of the tool left behind. The status stays -1 unless the command ended by an
// ordinary exit, so no expected status (0 to 3) can match a run that broke down.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

using vk::test_support::shell_quoted;

std::string repeat_joined(const std::string& word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + word;
  return out;
}

// Gives each test a directory of its own, which holds the pack, the captured output and a separate
// TMPDIR for the tool. Members initialise in the order declared, and scratch and pack are built
// from tmp.path(), so tmp must stay first.
struct CliFixture : ::testing::Test {
  vk::fs::TempDir tmp{"vk_cli_test_"};
  stdfs::path scratch = tmp.path() / "tmpdir";  // TMPDIR of the tool
  stdfs::path pack = tmp.path() / "acceptance.vkn";

  // The directory has to exist before the first run: vossikin() calls is_empty on it, which throws
  // for a missing path.
  void SetUp() override { stdfs::create_directories(scratch); }

  // Runs the real binary through the shell and waits for it. Output goes to files beside scratch,
  // not in it, so that the check for leftovers sees only what the tool put there. The next call
  // overwrites both files, hence they are read into the Result before returning.
  Result vossikin(const std::vector<std::string>& args) {
    std::string cmd =
        "TMPDIR=" + shell_quoted(scratch.string()) + " " + shell_quoted(std::string(VK_BIN_DIR) + "/vossikin");
    for (const auto& a : args) cmd += " " + shell_quoted(a);
    cmd += " >" + shell_quoted((tmp.path() / "out").string()) + " 2>" + shell_quoted((tmp.path() / "err").string());
    Result r;
    const int raw = std::system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = vk::fs::read_file(tmp.path() / "out");
    r.err = vk::fs::read_file(tmp.path() / "err");
    // Runs for failing commands too, so a test that calls this helper also tests the clean-up. It
    // has to be EXPECT: ASSERT returns without a value and does not compile in a function that
    // returns a Result.
    EXPECT_TRUE(stdfs::is_empty(scratch)) << "work directory left behind by " << cmd;
    return r;
  }

  // Three shards: duplicate titles, a word with more than 4000 occurrences, short
  // capitalised words, a non-ASCII title; `name` present but null; a figures manifest
  // whose title runs past 90 code points.
  void write_acceptance_pack() {
    TestZip zip;
    zip.add("manifest.json",
            R"({"shards": [{"id": "s1"}, {"id": "s2"}, {"id": "s3"}], "realm": "acceptance", "name": null,)"
            R"( "papers": 6, "figures": true})");
    // Two documents share the title «Memory», so only their snippets tell them apart in results.
    // The first says «memory» twice and the second once, which shows that a search score does not
    // grow with repeats in the text.
    const std::vector<TitledText> s1 = {{"Memory", "memory pages and memory maps"},
                                        {"Memory", "page tables map memory"},
                                        {"US ports", "IO ports in the US"}};
    // 4001 is one more than the 4000 postings that a search reads for a word, so «Zeta late» falls
    // out of a search for «zeta», while recall still finds «zeta memory» in it.
    const std::vector<TitledText> s2 = {{"Zeta", repeat_joined("zeta", 4001)}, {"Zeta late", "zeta memory"}};
    // An ordinary literal, so the title holds the real accented letters. In the raw strings of
    // expected JSON the same spelling stays six ASCII characters, which is how the tool has to
    // print each letter.
    const std::vector<TitledText> s3 = {{"Tables \u00e9t\u00e9", "page tables"}};
    zip.add_shard("s1", s1);
    zip.add_shard("s2", s2);
    zip.add_shard("s3", s3);
    const std::string long_title(120, 'M');
    zip.add("figures_manifest.json", R"({"figures": [{"id": "f1"}], "articles": {")" + long_title + R"(": ["f1"]}})");
    zip.write(pack);
  }
};

TEST_F(CliFixture, JsonOutputIsExactlyTheRecords) {
  write_acceptance_pack();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string zeta_snippet = repeat_joined("zeta", 300);  // 600 positions, trailing space trimmed
  // The 8032 tokens of stats count words and the spaces between them, not titles: s1 has 9 + 7 + 9
  // = 25, s2 has 4001 + 4000 + 3 = 8004, s3 has 3. In the four-result search, documents with equal
  // scores come in pack order.
  const std::vector<Case> cases = {
      {{"stats", pack, "--json"}, R"({"realm": "acceptance", "name": null, "shards": 3, "papers": 6, "tokens": 8032})"},
      // Content tokens memory, page, tables, memory: «memory» named twice counts twice.
      {{"search", pack, "The memory OF page tables, memory", "--json"},
       R"([{"doc": "Memory", "score": 4, "snippet": "page tables map memory"}, )"
       R"({"doc": "Memory", "score": 2, "snippet": "memory pages and memory maps"}, )"
       R"({"doc": "Zeta late", "score": 2, "snippet": "zeta memory"}, )"
       R"({"doc": "Tables \u00e9t\u00e9", "score": 2, "snippet": "page tables"}])"},
      {{"search", pack, "The memory OF page tables, memory", "--k", "2", "--json"},
       R"([{"doc": "Memory", "score": 4, "snippet": "page tables map memory"}, )"
       R"({"doc": "Memory", "score": 2, "snippet": "memory pages and memory maps"}])"},
      // The first 4000 postings of «zeta» all fall in the first document.
      {{"search", pack, "zeta", "--json"}, R"([{"doc": "Zeta", "score": 1, "snippet": ")" + zeta_snippet + R"("}])"},
      // Stop words in any case drop; the capitalised short words US and IO stay.
      {{"search", pack, "Is IT THE US in IO?", "--json"},
       R"([{"doc": "US ports", "score": 2, "snippet": "IO ports in the US"}])"},
      {{"search", pack, "is it in the of it?", "--json"}, "[]"},
      {{"recall", pack, "memory", "--max-hits", "3", "--json"},
       R"([{"doc": "Memory", "before": "", "match": "memory", "after": " pages and memory maps"}, )"
       R"({"doc": "Memory", "before": "memory pages and ", "match": "memory", "after": " maps"}, )"
       R"({"doc": "Memory", "before": "page tables map ", "match": "memory", "after": ""}])"},
      {{"recall", pack, "  zeta\n memory ", "--json"},
       R"([{"doc": "Zeta late", "before": "", "match": "zeta memory", "after": ""}])"},
      {{"recall", pack, "Memory", "--json"}, "[]"},
  };
  for (const Case& c : cases) {
    const Result r = vossikin(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << " " << c.args[2] << ": " << r.err;
    EXPECT_EQ(r.out, c.out + "\n") << c.args[0] << " " << c.args[2];
  }
  // With no --max-hits all four lower-case occurrences come back: two in the first document, one
  // in the second, one in «Zeta late». The «Memory» titles do not count, and recall is
  // case-sensitive, as the empty result for «Memory» above shows.
  EXPECT_EQ(vk::json::parse_strict(vossikin({"recall", pack, "memory", "--json"}).out).size(), 4u);
}

TEST_F(CliFixture, ReadableLinesFollowTheWindow) {
  write_acceptance_pack();
  // A null name prints as nothing, which leaves two spaces after the colon here and a bare colon
  // in the stats line below; the realm does not stand in for it.
  EXPECT_EQ(vossikin({"info", pack}).out,
            "pack:  \u00b7 6 docs \u00b7 3 shards\nlayout: compressed (shards extracted on opening)\n");
  EXPECT_EQ(vossikin({"stats", pack}).out, ": 6 docs / 8,032 tokens (offline).\n");
  EXPECT_EQ(vossikin({"search", pack, "US IO"}).out, "  \u00b7 US ports: IO ports in the US\n");
  EXPECT_EQ(vossikin({"search", pack, "absent words"}).out, "  no matching passages.\n");
  EXPECT_EQ(vossikin({"recall", pack, "map memory", "--max-hits", "1"}).out,
            "  \u00b7 [Memory] \u2026page tables [map memory]\u2026\n");
  EXPECT_EQ(vossikin({"recall", pack, "nowhere"}).out, "  no verbatim match.\n");

  TestZip zip;
  zip.add("manifest.json",
          R"({"name": "Kernel Docs", "papers": 1234, "shards": [{"id": "a"}, {"id": "b"}, {"id": "c"}]})");
  zip.write(pack);
  EXPECT_EQ(vossikin({"info", pack}).out,
            "pack: Kernel Docs \u00b7 1,234 docs \u00b7 3 shards\nlayout: compressed (shards extracted on opening)\n");
}

// Status 2 is for a command line that cannot be run as typed, status 1 for one that is well formed
// but fails on its data. In the table's cases stdout has to stay empty as well, so that a caller
// reading it gets no half result.
TEST_F(CliFixture, FailuresExitWithStatusAndMessage) {
  write_acceptance_pack();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_err;
  };
  const std::string missing = (tmp.path() / "missing.vkn").string();
  const std::vector<Case> usage_and_failures = {
      {{}, 2, ""},
      {{"search", pack}, 2, "QUESTION"},
      {{"search", pack, "q", "--k", "-1"}, 2, "--k"},
      {{"recall", pack, "q", "--max-hits", "0"}, 2, "--max-hits"},
      {{"frobnicate"}, 2, ""},
      {{"stats", missing}, 1, "missing.vkn"},
      {{"info", missing}, 1, "missing.vkn"},
  };
  for (const Case& c : usage_and_failures) {
    const Result r = vossikin(c.args);
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]) << ": " << r.err;
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }

  // A manifest without `papers` has no summary.
  TestZip no_papers;
  no_papers.add("manifest.json", R"({"shards": []})");
  no_papers.write(pack);
  EXPECT_EQ(vossikin({"info", pack}).status, 1);

  // Hostile shard ids fail before anything is written (the fixture checks TMPDIR).
  for (const std::string id : {"..", ".", "a/b", "a\\\\b", "c:", ""}) {
    TestZip zip;
    // The id goes into the JSON text as it stands, so the C++ literal with four backslashes puts
    // two in the manifest, and the parser turns those into the single backslash under test.
    zip.add("manifest.json", R"({"shards": [{"id": ")" + id + R"("}]})");
    zip.write(pack);
    const Result r = vossikin({"search", pack, "memory", "--json"});
    EXPECT_EQ(r.status, 1) << id;
    EXPECT_NE(r.err.find("single path component"), std::string::npos) << r.err;
  }

  // A pack missing a shard member: the error names it, and the partial extraction goes.
  TestZip partial;
  partial.add("manifest.json", R"({"shards": [{"id": "s1"}]})");
  partial.write(pack);
  const Result r = vossikin({"stats", pack});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("shards/s1/seq.bin"), std::string::npos) << r.err;
}

TEST_F(CliFixture, UnknownSubcommandsNameTheOnesThereAre) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"serch", "pack.vkn", "q"}, {}, {"--json"}}) {
    const Result r = vossikin(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty()) << r.out;
    // rfind with position 0 tries a match only at the start, so a result of 0 means that the
    // message begins with this text. Only the «serch» case has more than one argument; no
    // arguments and a lone --json both get the request for a name.
    EXPECT_EQ(
        r.err.rfind(args.size() > 1 ? "vossikin: 'serch' is not a subcommand; " : "vossikin: name a subcommand: ", 0),
        0u)
        << r.err;
    // The space before and the comma after pin whole names: a bare search for «figure» would also
    // be satisfied by «figures». Serve closes the list, hence its full stop.
    for (const char* name : {"info", "stats", "search", "recall", "build", "figures", "figure", "ask", "serve"}) {
      EXPECT_NE(r.err.find(std::string(" ") + name + (std::string(name) == "serve" ? "." : ",")), std::string::npos)
          << name << " in " << r.err;
    }
  }
}

TEST_F(CliFixture, InfoAsJsonIsTheSummaryAndTheLayout) {
  write_acceptance_pack();
  const stdfs::path mapped = tmp.path() / "mapped.vkn";
  vk::realm::testing::write_mapped_copy(pack, mapped);
  // The text stops just after the opening quote of the layout value, and each expectation adds the
  // rest. The layout is the one difference allowed between the pack and its mapped copy.
  const std::string acceptance =
      R"({"name": null, "realm": "acceptance", "papers": 6, "shards": 3, "figures": true, "layout": ")";
  EXPECT_EQ(vossikin({"info", pack, "--json"}).out, acceptance + "compressed\"}\n");
  EXPECT_EQ(vossikin({"info", mapped, "--json"}).out, acceptance + "mapped\"}\n");

  // No realm, a shard id that cannot open (so no layout), no figures flag.
  TestZip zip;
  // A bad shard id costs only the layout, which turns null; the rest of the summary still comes
  // out, with both shards counted. Compare search, which fails on such an id.
  zip.add("manifest.json", R"({"name": "Kernel \u00e9", "papers": 1234, "shards": [{"id": "a/b"}, {"id": "c"}]})");
  zip.write(pack);
  EXPECT_EQ(vossikin({"info", pack, "--json"}).out,
            R"({"name": "Kernel \u00e9", "realm": null, "papers": 1234, "shards": 2, "figures": false, "layout": null})"
            "\n");
  // What has no summary line has no JSON summary either.
  TestZip no_papers;
  no_papers.add("manifest.json", R"({"shards": []})");
  no_papers.write(pack);
  const Result r = vossikin({"info", pack, "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("papers"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
}

TEST_F(CliFixture, FiguresAreListedAndDecodedIntoTheNamedFile) {
  // The explicit lengths are needed because the literals contain NUL bytes, where construction
  // from a plain C string would stop. They also fix the sizes printed below: 8 + 24 = 32 bytes for
  // the PNG, 11 + 300 = 311 for the JPEG.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR rest of an image", 24);
  const std::string jpeg = std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11) + std::string(300, '\x7f');
  TestZip zip;
  zip.add("manifest.json", R"({"shards": [{"id": "s1"}], "papers": 2, "figures": true})");
  zip.add_shard("s1", std::vector<TitledText>{{"Memory", "memory pages"}, {"Zeta", "zeta"}});
  // «Empty» has no figures and «Zeta» has a number among its ids; the listings below leave out
  // that title and that number without failing.
  zip.add("figures_manifest.json", R"({"figures": ["png1", "jpg1"], )"
                                   R"("articles": {"Memory": ["png1", "jpg1"], "Empty": [], "Zeta": ["jpg1", 7]}})");
  zip.add("figures/png1.tsk", vk::tsk::encode_tsk_bytes(png, "chart.png", {}));
  zip.add("figures/jpg1.tsk", vk::tsk::encode_tsk_bytes(jpeg, "photo.jpg", {}));
  zip.write(pack);

  EXPECT_EQ(vossikin({"figures", pack}).out, "  \u00b7 Memory: png1, jpg1\n  \u00b7 Zeta: jpg1\n");
  EXPECT_EQ(vossikin({"figures", pack, "--json"}).out,
            R"([{"doc": "Memory", "figures": ["png1", "jpg1"]}, {"doc": "Zeta", "figures": ["jpg1"]}])"
            "\n");

  // The line names the file written; the decoder's report (about a temporary file) stays out.
  const stdfs::path out = tmp.path() / "chart.png";
  Result r = vossikin({"figure", pack, "png1", "-o", out.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Figure   : 32 bytes (.png) -> " + out.string() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(vk::fs::read_file(out), png);

  // A name whose extension is not the image's: written all the same, with a warning.
  const stdfs::path misnamed = tmp.path() / "photo.png";
  r = vossikin({"figure", pack, "jpg1", "--out", misnamed.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Figure   : 311 bytes (.jpg) -> " + misnamed.string() + "\n");
  EXPECT_EQ(r.err, "vossikin: warning: " + misnamed.string() +
                       " holds a JPEG image but its name does not end in .jpg; a viewer may not open it\n");
  EXPECT_EQ(vk::fs::read_file(misnamed), jpeg);
  // The extension check ignores case and takes .jpeg as well as .jpg, so neither name draws the
  // warning.
  for (const char* fitting : {"photo.JPG", "photo.jpeg"}) {
    r = vossikin({"figure", pack, "jpg1", "-o", (tmp.path() / fitting).string()});
    EXPECT_EQ(r.status, 0) << fitting;
    EXPECT_EQ(r.err, "") << fitting;
  }

  r = vossikin({"figure", pack, "absent", "-o", (tmp.path() / "absent.png").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no figure 'absent'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("vossikin figures"), std::string::npos) << r.err;
  EXPECT_FALSE(stdfs::exists(tmp.path() / "absent.png"));

  // A pack without figures, and one whose figures flag is off.
  write_acceptance_pack();
  EXPECT_EQ(vossikin({"figures", pack}).out, "  \u00b7 " + std::string(120, 'M') + ": f1\n");
  TestZip plain;
  // The flag wins over a figures manifest that does list an entry. Having no figures is an
  // ordinary result with status 0, and a JSON caller still gets a list.
  plain.add("manifest.json", R"({"shards": [{"id": "s1"}], "figures": false})");
  plain.add("figures_manifest.json", R"({"articles": {"Memory": ["png1"]}})");
  plain.write(pack);
  r = vossikin({"figures", pack});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "  no figures.\n");
  EXPECT_EQ(vossikin({"figures", pack, "--json"}).out, "[]\n");
}

// Finding nothing is a success unless --fail-empty asks for a status of its own; the
// output is the same either way.
TEST_F(CliFixture, FailEmptyGivesNothingFoundItsOwnStatus) {
  write_acceptance_pack();
  const stdfs::path shelf = tmp.path() / "shelf";
  stdfs::create_directories(shelf);
  stdfs::copy_file(pack, shelf / "a.vkn");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"search", pack, "absent words"}, 0, "  no matching passages.\n"},
      {{"search", pack, "absent words", "--fail-empty"}, 3, "  no matching passages.\n"},
      {{"search", pack, "absent words", "--fail-empty", "--json"}, 3, "[]\n"},
      {{"search", pack, "US IO", "--fail-empty"}, 0, "  \u00b7 US ports: IO ports in the US\n"},
      {{"search", shelf.string(), "absent", "--fail-empty"}, 3, "  no matching passages.\n"},
      {{"recall", pack, "nowhere"}, 0, "  no verbatim match.\n"},
      {{"recall", pack, "nowhere", "--fail-empty"}, 3, "  no verbatim match.\n"},
      {{"recall", "--pack", pack.string(), "nowhere", "--fail-empty", "--json"}, 3, "[]\n"},
      {{"recall", pack, "zeta memory", "--fail-empty"}, 0, "  \u00b7 [Zeta late] \u2026[zeta memory]\u2026\n"},
  };
  for (const Case& c : cases) {
    const Result r = vossikin(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[2] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[2];
    EXPECT_EQ(r.err, "") << c.args[0] << " " << c.args[2];
  }
  // A failure stays a failure.
  EXPECT_EQ(vossikin({"search", (tmp.path() / "gone.vkn").string(), "q", "--fail-empty"}).status, 1);
}

TEST_F(CliFixture, BuildWritesAPackTheOtherCommandsRead) {
  const stdfs::path src = tmp.path() / "src";
  stdfs::create_directories(src / "sub");
  // The heading gives the title, so the search below reports «Falcons» and not one.md. It also
  // stays in the text without its # mark, which is why the snippet begins with it.
  vk::fs::write_file(src / "one.md", "# Falcons\n\nThe peregrine falcon dives.\n");
  vk::fs::write_file(src / "sub" / "two.rst", "Owls\n====\n\nThe owl watches.\n");
  const Result built = vossikin({"build", src.string(), "-o", pack.string(), "--name", "Birds", "--realm", "birds"});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_NE(built.out.find("built acceptance.vkn: 2 docs"), std::string::npos) << built.out;
  EXPECT_NE(built.err.find("documents 2/2"), std::string::npos) << built.err;
  EXPECT_EQ(vossikin({"info", pack}).out,
            "pack: Birds \u00b7 2 docs \u00b7 1 shards\nlayout: compressed (shards extracted on opening)\n");
  EXPECT_EQ(vossikin({"search", pack, "peregrine falcon", "--json"}).out,
            R"([{"doc": "Falcons", "score": 2, "snippet": "Falcons\n\nThe peregrine falcon dives."}])"
            "\n");
  // A missing -o and a shard size of 0 are refused while the arguments are parsed, status 2; a
  // source folder that does not exist only shows once the build runs, status 1.
  EXPECT_EQ(vossikin({"build", src.string()}).status, 2);
  EXPECT_EQ(vossikin({"build", src.string(), "-o", pack.string(), "--shard-tokens", "0"}).status, 2);
  EXPECT_EQ(vossikin({"build", (tmp.path() / "nothing").string(), "-o", pack.string()}).status, 1);
}

TEST_F(CliFixture, APackOfTheMappedLayoutAnswersByteForByteAsTheCompressedOne) {
  write_acceptance_pack();
  const stdfs::path mapped = tmp.path() / "mapped.vkn";
  vk::realm::testing::write_mapped_copy(pack, mapped);
  EXPECT_EQ(vossikin({"info", mapped}).out,
            "pack:  \u00b7 6 docs \u00b7 3 shards\nlayout: mapped (shards read in place)\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"search", "The memory OF page tables, memory", "--json"},
        {"search", "memory page", "--rank", "best"},
        {"recall", "memory", "--max-hits", "9"},
        {"stats"}}) {
    // The pack goes in after the subcommand and the remaining arguments follow, so one list serves
    // both layouts: {stats} becomes {stats, pack} for one run and {stats, mapped} for the other.
    std::vector<std::string> on_pack = {args[0], pack.string()}, on_mapped = {args[0], mapped.string()};
    on_pack.insert(on_pack.end(), args.begin() + 1, args.end());
    on_mapped.insert(on_mapped.end(), args.begin() + 1, args.end());
    const Result a = vossikin(on_pack), b = vossikin(on_mapped);  // the fixture checks TMPDIR stays empty
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.out, b.out) << args[0];
  }
}

TEST_F(CliFixture, SeveralPacksOrAFolderAreSearchedAsOneLibrary) {
  const stdfs::path shelf = tmp.path() / "shelf";
  stdfs::create_directories(shelf);
  const std::vector<std::vector<TitledText>> docs = {{{"Memory", "memory pages and memory maps"}},
                                                     {{"Tables", "page tables map memory"}, {"Ports", "IO ports"}},
                                                     {{"Zeta", "zeta memory"}}};
  std::vector<std::string> packs;
  for (size_t i = 0; i < docs.size(); ++i) {
    TestZip zip;
    zip.add("manifest.json", R"({"shards": [{"id": "s"}]})");
    zip.add_shard("s", docs[i]);
    // Gives a.vkn, b.vkn and c.vkn. The manifests have no name, so these stems are the pack names
    // in the results.
    packs.push_back((shelf / (std::string(1, static_cast<char>('a' + i)) + ".vkn")).string());
    zip.write(packs.back());
  }
  vk::fs::write_file(shelf / "notes.txt", "not a pack");
  // For «memory page tables», Tables matches three words and the others one each. Memory and Zeta
  // tie at 1 and keep the library's order, a before c.
  const std::string listed_json =
      R"([{"pack": "b", "passage": {"doc": "Tables", "score": 3, "snippet": "page tables map memory"}}, )"
      R"({"pack": "a", "passage": {"doc": "Memory", "score": 1, "snippet": "memory pages and memory maps"}}, )"
      R"({"pack": "c", "passage": {"doc": "Zeta", "score": 1, "snippet": "zeta memory"}}])"
      "\n";
  const Result folder = vossikin({"search", shelf.string(), "memory page tables", "--json"});
  EXPECT_EQ(folder.status, 0) << folder.err;
  EXPECT_EQ(folder.out, listed_json);
  EXPECT_EQ(
      vossikin({"search", "--pack", packs[0], "--pack", packs[1], "--pack", packs[2], "memory page tables", "--json"})
          .out,
      listed_json);
  // The order given is the library's: ties follow it.
  EXPECT_EQ(vossikin({"search", "--pack", packs[2], "--pack", packs[0], "memory"}).out,
            "  \u00b7 c \u00b7 Zeta: zeta memory\n  \u00b7 a \u00b7 Memory: memory pages and memory maps\n");
  // The limit of 2 holds for the library as a whole: b gives its one hit and a gives the first of
  // its two.
  EXPECT_EQ(vossikin({"recall", "--pack", packs[1], "--pack", packs[0], "memory", "--max-hits", "2"}).out,
            "  \u00b7 b \u00b7 [Tables] \u2026page tables map [memory]\u2026\n"
            "  \u00b7 a \u00b7 [Memory] \u2026[memory] pages and memory ma\u2026\n");  // `after` cut to 20
  EXPECT_EQ(vossikin({"recall", shelf.string(), "zeta memory", "--json"}).out,
            R"([{"pack": "c", "hit": {"doc": "Zeta", "before": "", "match": "zeta memory", "after": ""}}])"
            "\n");
  EXPECT_EQ(vossikin({"search", shelf.string(), "absent"}).out, "  no matching passages.\n");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_err;
  };
  const stdfs::path empty = tmp.path() / "empty";
  stdfs::create_directories(empty);
  // With --pack, the single positional argument is the question, so leaving it out is reported as
  // a missing QUESTION or PHRASE and not as a missing PACK. One pack that cannot be opened fails
  // the whole search, even though the other one opens.
  for (const Case& c : std::vector<Case>{
           {{"search", packs[0], "memory", "--pack", packs[1]}, 2, "not both"},
           {{"search", "--pack", packs[0]}, 2, "QUESTION"},
           {{"recall", "--pack", packs[0]}, 2, "PHRASE"},
           {{"search"}, 2, "PACK"},
           {{"search", empty.string(), "memory"}, 1, "holds no pack"},
           {{"search", "--pack", packs[0], "--pack", (shelf / "gone.vkn").string(), "memory"}, 1, "gone.vkn"}}) {
    const Result r = vossikin(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
  }
}

TEST_F(CliFixture, EscapeSequencesFromAPackNeverReachTheTerminal) {
  const std::string esc = "\x1b]0;owned\x07\x1b[2J";
  TestZip zip;
  zip.add("manifest.json", R"({"name": "Evil\u001b]0;owned\u0007\u001b[2J", "realm": "r\u001b[31m",)"
                           R"( "papers": 1, "shards": [{"id": "s1"}]})");
  const std::vector<TitledText> docs = {{"Title" + esc, "kestrel " + esc + " kestrel"}};
  zip.add_shard("s1", docs);
  zip.write(pack);
  const std::string shown = "\\x1b]0;owned\\x07\\x1b[2J";
  struct Case {
    std::vector<std::string> args;
    std::string part;
  } cases[] = {
      {{"info", pack}, "pack: Evil" + shown},
      {{"stats", pack}, "Evil" + shown},
      {{"search", pack, "kestrel"}, "Title" + shown},
      {{"recall", pack, "kestrel"}, "Title" + shown},
  };
  for (const auto& c : cases) {
    const Result r = vossikin(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << c.args[0] << ": " << r.out;
    EXPECT_NE(r.out.find(c.part), std::string::npos) << c.args[0] << ": " << r.out;
  }
  // The records themselves stay exact: JSON escapes them its own way.
  EXPECT_NE(vossikin({"stats", pack, "--json"}).out.find("Evil\\u001b]0;owned"), std::string::npos);
}

TEST_F(CliFixture, AnInterruptedCommandRemovesItsWorkDirectory) {
  write_acceptance_pack();
  // A model server that takes the connection and never answers keeps `ask` waiting
  // with the pack extracted.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and bind picks a free one; getsockname then reads back
  // which, for the URL below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // There is no accept call: the kernel completes connections into the backlog by itself, so the
  // client connects, sends its request and gets no reply.
  ASSERT_EQ(::listen(silent, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1";
  const std::string tool = std::string(VK_BIN_DIR) + "/vossikin";
  // Names a file that is not there. Together with --http-base, which makes the ask command put the
  // server first, it keeps a local model from answering instead.
  const std::string missing_model = (tmp.path() / "no-model.gguf").string();

  for (int sig : {SIGINT, SIGTERM}) {
    // Not run through vossikin(), which blocks until the tool ends. After fork and execl the
    // child's pid is the tool itself with no shell between, so the signal reaches it directly. If
    // execl fails, _exit keeps the child from running on as a second copy of the tests.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("TMPDIR", scratch.c_str(), 1);
      ::setenv("HOME", tmp.path().c_str(), 1);
      ::freopen("/dev/null", "w", stdout);
      ::execl(tool.c_str(), "vossikin", "ask", pack.c_str(), "memory pages", "--gguf", missing_model.c_str(),
              "--http-base", base.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait for the work directory to be there, then interrupt.
    bool extracted = false;
    for (int i = 0; i < 400 && !extracted; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      extracted = !stdfs::is_empty(scratch);
    }
    EXPECT_TRUE(extracted) << "the pack was never opened";
    // A first entry in scratch only shows that the work has begun; the pause gives the tool time
    // to extract the rest and reach the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(child, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An ordinary exit is not enough: the process has to end by the signal itself, so that its
    // parent can see it was interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "ends as the signal would, status " << status;
    EXPECT_TRUE(stdfs::is_empty(scratch)) << "signal " << sig << " left the work directory behind";
  }
  ::close(silent);
}

}  // namespace
