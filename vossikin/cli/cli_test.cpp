// The vossikin tool on packs from the test-only writer: exact --json output, readable
// lines, exit statuses, and that every command leaves no work directory behind.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "test_pack.h"
#include "vk/fs.h"
#include "vk/json.h"

namespace {

namespace stdfs = std::filesystem;
using vk::realm::testing::TestZip;
using vk::shard::TitledText;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string shell_quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''"; else q += c;
  }
  return q + "'";
}

std::string repeat_joined(const std::string& word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + word;
  return out;
}

struct CliFixture : ::testing::Test {
  vk::fs::TempDir tmp{"vk_cli_test_"};
  stdfs::path scratch = tmp.path() / "tmpdir";  // TMPDIR of the tool
  stdfs::path pack = tmp.path() / "acceptance.vkn";

  void SetUp() override { stdfs::create_directories(scratch); }

  Result vossikin(const std::vector<std::string>& args) {
    std::string cmd = "TMPDIR=" + shell_quoted(scratch.string()) + " " + shell_quoted(std::string(VK_BIN_DIR) + "/vossikin");
    for (const auto& a : args) cmd += " " + shell_quoted(a);
    cmd += " >" + shell_quoted((tmp.path() / "out").string()) + " 2>" + shell_quoted((tmp.path() / "err").string());
    Result r;
    const int raw = std::system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = vk::fs::read_file(tmp.path() / "out");
    r.err = vk::fs::read_file(tmp.path() / "err");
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
    const std::vector<TitledText> s1 = {{"Memory", "memory pages and memory maps"},
                                        {"Memory", "page tables map memory"},
                                        {"US ports", "IO ports in the US"}};
    const std::vector<TitledText> s2 = {{"Zeta", repeat_joined("zeta", 4001)}, {"Zeta late", "zeta memory"}};
    const std::vector<TitledText> s3 = {{"Tables \u00e9t\u00e9", "page tables"}};
    zip.add_shard("s1", s1);
    zip.add_shard("s2", s2);
    zip.add_shard("s3", s3);
    const std::string long_title(120, 'M');
    zip.add("figures_manifest.json",
            R"({"figures": [{"id": "f1"}], "articles": {")" + long_title + R"(": ["f1"]}})");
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
  const std::vector<Case> cases = {
      {{"stats", pack, "--json"},
       R"({"realm": "acceptance", "name": null, "shards": 3, "papers": 6, "tokens": 8032})"},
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
  EXPECT_EQ(vk::json::parse_strict(vossikin({"recall", pack, "memory", "--json"}).out).size(), 4u);
}

TEST_F(CliFixture, ReadableLinesFollowTheWindow) {
  write_acceptance_pack();
  EXPECT_EQ(vossikin({"info", pack}).out, "pack:  \u00b7 6 docs \u00b7 3 shards\n");
  EXPECT_EQ(vossikin({"stats", pack}).out, ": 6 docs / 8,032 tokens (offline).\n");
  EXPECT_EQ(vossikin({"search", pack, "US IO"}).out, "  \u00b7 US ports: IO ports in the US\n");
  EXPECT_EQ(vossikin({"search", pack, "absent words"}).out, "  no matching passages.\n");
  EXPECT_EQ(vossikin({"recall", pack, "map memory", "--max-hits", "1"}).out,
            "  \u00b7 [Memory] \u2026page tables [map memory]\u2026\n");
  EXPECT_EQ(vossikin({"recall", pack, "nowhere"}).out, "  no verbatim match.\n");

  TestZip zip;
  zip.add("manifest.json", R"({"name": "Kernel Docs", "papers": 1234, "shards": [{"id": "a"}, {"id": "b"}, {"id": "c"}]})");
  zip.write(pack);
  EXPECT_EQ(vossikin({"info", pack}).out, "pack: Kernel Docs \u00b7 1,234 docs \u00b7 3 shards\n");
}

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

TEST_F(CliFixture, BuildWritesAPackTheOtherCommandsRead) {
  const stdfs::path src = tmp.path() / "src";
  stdfs::create_directories(src / "sub");
  vk::fs::write_file(src / "one.md", "# Falcons\n\nThe peregrine falcon dives.\n");
  vk::fs::write_file(src / "sub" / "two.rst", "Owls\n====\n\nThe owl watches.\n");
  const Result built = vossikin({"build", src.string(), "-o", pack.string(), "--name", "Birds", "--realm", "birds"});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_NE(built.out.find("built acceptance.vkn: 2 docs"), std::string::npos) << built.out;
  EXPECT_NE(built.err.find("documents 2/2"), std::string::npos) << built.err;
  EXPECT_EQ(vossikin({"info", pack}).out, "pack: Birds \u00b7 2 docs \u00b7 1 shards\n");
  EXPECT_EQ(vossikin({"search", pack, "peregrine falcon", "--json"}).out,
            R"([{"doc": "Falcons", "score": 2, "snippet": "Falcons\n\nThe peregrine falcon dives."}])" "\n");
  EXPECT_EQ(vossikin({"build", src.string()}).status, 2);
  EXPECT_EQ(vossikin({"build", src.string(), "-o", pack.string(), "--shard-tokens", "0"}).status, 2);
  EXPECT_EQ(vossikin({"build", (tmp.path() / "nothing").string(), "-o", pack.string()}).status, 1);
}

}  // namespace
