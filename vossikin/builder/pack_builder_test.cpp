// The pack builder: titles and text per source kind, folder order, shard cutting,
// byte-identical output, figures; packs read back through the realm.
#include "vk/builder/pack_builder.h"
#include "vk/testing/builder/test_documents.h"

#include <gtest/gtest.h>
#include <zip.h>

#include "vk/builder/extract.h"
#include "vk/builder/source.h"
#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/realm/pack.h"
#include "vk/realm/zip_archive.h"
#include "vk/text.h"

#ifdef VK_HAVE_TSK
#include <sstream>

#include "vk/tsk/decoder.h"
#include "vk/tsk/tskformat.h"
#endif

namespace vk::builder {
namespace {

namespace stdfs = std::filesystem;
using vk::builder::testing::put;
using vk::json::Json;

// Sets only the two paths, so the pack's name, realm and shard size come from the defaults. The
// tests that expect "Field Notes" and "field-notes" depend on that.
BuildOptions options(const stdfs::path& src, const stdfs::path& out) {
  BuildOptions o;
  o.source_dir = src;
  o.output = out;
  return o;
}

// The file name matters as much as the content: its extension decides how headings are looked for,
// and its stem is the title when no heading is found.
std::string title_of(const stdfs::path& dir, const std::string& name, const std::string& content) {
  put(dir / name, content);
  return load_source_document(dir / name).title;
}

TEST(SourceTitles, FirstHeadingOfEachKindElseTheStem) {
  vk::fs::TempDir tmp("vk_builder_test_");
  struct Case {
    std::string file;
    std::string content;
    std::string title;
  };
  // The first heading wins whatever its level, so a.md takes "## Second  level ##" over the later
  // "# First", with closing hashes dropped and spaces collapsed. "#not a heading" fails for want
  // of a space, and a hash inside a code fence does not count. In f.rst the three dashes are
  // shorter than the 14-character line above them, so that line is no heading. A .txt file accepts
  // both styles, and guide.rst.txt loses both extensions.
  const std::vector<Case> cases = {
      {"a.md", "intro\n\n#not a heading\n## Second  level ##\n# First\n", "Second level"},
      {"b.md", "```\n# in code\n```\n# After code\n", "After code"},
      {"c.md", "no heading here\n", "c"},
      {"C#.md", "# C# \n", "C#"},
      {"d.rst", ".. SPDX-License-Identifier: GPL-2.0\n\n=========\nOverlined\n=========\n\nbody\n", "Overlined"},
      {"e.rst", "Some text\n\nUnder lined\n-----------\n", "Under lined"},
      {"f.rst", "Too long title\n---\n\nReal\n====\n", "Real"},
      {"guide.rst.txt", "no headings at all\n", "guide"},
      {"g.txt", "Plain\n=====\n\n# Later markdown\n", "Plain"},
      {"h.txt", "# Markdown first\n\nRst\n===\n", "Markdown first"},
      {"i.html", "<html><head><title> The   Title </title></head><body><h1>Head</h1></body></html>", "The Title"},
      {"j.htm", "<html><body><p>x</p><h1>First <b>h1</b></h1><h1>second</h1></body></html>", "First h1"},
      {"k.HTML", "<p>nothing</p>", "k"},
  };
  for (const Case& c : cases) EXPECT_EQ(title_of(tmp.path(), c.file, c.content), c.title) << c.file;
}

TEST(SourceText, HtmlIsReducedToItsReadableText) {
  // The page has no title element, so its title comes from the h1, which also stays in the text.
  const HtmlContent page = html_content(
      "<html><head><style>p{}</style><script>var x = 1;</script></head><body>"
      "<h1>Title</h1><p>One   <i>two</i>\nthree &amp; four</p><ul><li>a</li><li>b</li></ul>"
      "<pre>  keep\n   this</pre><img src=\"pic.png\"><p>caf\xc3\xa9</p></body></html>");
  EXPECT_EQ(page.title, "Title");
  // Paragraphs are parted by a blank line but list items by a single newline. Whitespace collapses
  // everywhere except inside pre, where the indentation and the line break survive.
  EXPECT_EQ(page.text, "Title\n\nOne two three & four\n\na\nb\n\n  keep\n   this\n\ncaf\xc3\xa9");
  EXPECT_EQ(page.image_srcs, std::vector<std::string>{"pic.png"});
}

TEST(SourceText, InvalidUtf8IsReplacedAndByteOrderMarkDropped) {
  EXPECT_EQ(clean_utf8("\xef\xbb\xbfok"), "ok");
  // Each bad sequence becomes one U+FFFD (ef bf bd): the stray ff in the middle, and the c3 lead
  // byte that the end of the string cuts off from its continuation.
  EXPECT_EQ(clean_utf8("a\xffz\xc3"), "a\xef\xbf\xbdz\xef\xbf\xbd");
}

TEST(SourceFiles, SortedRecursiveAndOnlyDocumentKinds) {
  vk::fs::TempDir tmp("vk_builder_test_");
  // "a.txt" is a folder here, despite its document extension: it must be walked into, not taken as
  // a source file.
  for (const char* name : {"b.md", "a/z.txt", "a/b.rst", "A.html", "skip.csv", "c.htm", "a.txt/x.md"}) {
    put(tmp.path() / name, "x");
  }
  std::vector<std::string> rel;
  for (const auto& f : find_source_files(tmp.path())) rel.push_back(f.lexically_relative(tmp.path()).generic_string());
  // The order is that of the whole relative path as bytes, not folder by folder: "A" sorts before
  // "a", and "a.txt/x.md" before "a/b.rst" because '.' (2e) is less than '/' (2f). The order files
  // are read in shapes the pack, so it has to be fixed.
  EXPECT_EQ(rel, (std::vector<std::string>{"A.html", "a.txt/x.md", "a/b.rst", "a/z.txt", "b.md", "c.htm"}));
}

TEST(SourceFiles, LinksLeadingOutOfTheFolderAreSkippedWithALine) {
  vk::fs::TempDir tmp("vk_builder_test_");
  vk::fs::TempDir outside("vk_builder_outside_");
  put(outside.path() / "secret.txt", "not for the pack");
  put(tmp.path() / "notes.md", "x");
  stdfs::create_symlink(outside.path() / "secret.txt", tmp.path() / "hostname.txt");
  // A relative link target is resolved from the link's own folder, so this one points at the
  // notes.md beside it. Both names are then listed, as two files.
  stdfs::create_symlink("notes.md", tmp.path() / "alias.md");  // stays inside: kept
  std::vector<std::string> lines;
  std::vector<std::string> rel;
  for (const auto& f : find_source_files(tmp.path(), [&](const std::string& line) { lines.push_back(line); })) {
    rel.push_back(f.lexically_relative(tmp.path()).generic_string());
  }
  EXPECT_EQ(rel, (std::vector<std::string>{"alias.md", "notes.md"}));
  // ASSERT rather than EXPECT: the checks below index lines[0], which would be out of range if
  // nothing had been reported.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("hostname.txt"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("outside the source folder"), std::string::npos) << lines[0];
}

// GoogleTest constructs a new fixture for each test, so no test sees another's files. `tmp` has to
// stay declared before `src`, whose initialiser uses it. `src` is only a path at first: a test
// creates the folder by putting files in it or by calling create_directories.
struct BuiltPack : ::testing::Test {
  vk::fs::TempDir tmp{"vk_builder_test_"};
  stdfs::path src = tmp.path() / "Field Notes";

  // The members of an archive, in order, with their compression methods.
  static std::vector<std::pair<std::string, int>> members(const stdfs::path& pack) {
    int code = 0;
    zip_t* zip = zip_open(pack.c_str(), ZIP_RDONLY, &code);
    EXPECT_NE(zip, nullptr);
    std::vector<std::pair<std::string, int>> out;
    // The EXPECT above does not stop the function, so the loop and the close below check `zip`
    // again and a failed open yields an empty list.
    for (zip_int64_t i = 0; zip && i < zip_get_num_entries(zip, 0); ++i) {
      zip_stat_t st;
      zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
      // st.name points into memory owned by the open archive; emplace_back copies it into a
      // std::string before the archive is closed.
      out.emplace_back(st.name, st.comp_method);
    }
    // zip_discard closes the archive without writing anything, which suits a read-only look at it.
    if (zip) zip_discard(zip);
    return out;
  }
};

TEST_F(BuiltPack, FolderBecomesAPackTheRealmReads) {
  put(src / "owls.md", "# Owls\n\nThe barn owl hunts at night.\n");
  put(src / "deep/kestrel.rst", "Kestrels\n========\n\nThe kestrel hovers over fields.\n");
  put(src / "page.html", "<title>Hawks</title><p>The hawk soars.</p>");
  put(src / "ignored.csv", "a,b");
  std::vector<std::string> progress;
  const BuildSummary summary =
      build_pack(options(src, tmp.path() / "notes.vkn"), [&](const std::string& line) { progress.push_back(line); });
  EXPECT_EQ(summary.documents, 3);
  EXPECT_EQ(summary.shards, 1);
  EXPECT_EQ(summary.figures, 0);
  EXPECT_FALSE(progress.empty());
  EXPECT_EQ(summary_line(tmp.path() / "notes.vkn", summary), "built notes.vkn: 3 docs \u00b7 " +
                                                                 vk::text::with_commas(summary.tokens) +
                                                                 " tokens \u00b7 1 shard \u00b7 0 figures");

  const vk::realm::PackManifest manifest = vk::realm::read_manifest(tmp.path() / "notes.vkn");
  // Compares the whole dump, so key order and the absence of a "figures" key are fixed too. With a
  // single shard, the pack's token count and the shard's are the same number.
  EXPECT_EQ(vk::json::dump(manifest), R"({"name": "Field Notes", "realm": "field-notes", "papers": 3, "tokens": )" +
                                          std::to_string(summary.tokens) +
                                          R"(, "shards": [{"id": "s001", "papers": 3, "tokens": )" +
                                          std::to_string(summary.tokens) + "}]}");

  auto m = members(tmp.path() / "notes.vkn");
  // The manifest plus the four files of the one shard. The manifest comes first and the shard's
  // meta.json last.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].first, "manifest.json");
  EXPECT_EQ(m[1].first, "shards/s001/seq.bin");
  EXPECT_EQ(m[4].first, "shards/s001/meta.json");
  for (const auto& [name, method] : m) EXPECT_EQ(method, ZIP_CM_DEFLATE) << name;

  vk::realm::LocalRealm realm = vk::realm::open_pack(tmp.path() / "notes.vkn");
  auto hits = realm.recall("kestrel hovers");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].doc, "Kestrels");
  auto passages = realm.search("hawk soars");
  ASSERT_EQ(passages.size(), 1u);
  EXPECT_EQ(passages[0].doc, "Hawks");
  // "Hawks" stood in the title element, not in the body, so it names the document but is no part
  // of the passage text.
  EXPECT_EQ(passages[0].snippet, "The hawk soars.");
  EXPECT_EQ(realm.stats().papers, 3);
  realm.close();
}

TEST_F(BuiltPack, TheMappedLayoutOpensInPlaceAndAnswersAsTheCompressedOne) {
  // Enough text for members of several pieces and for ZIP offsets past a page.
  for (int i = 0; i < 60; ++i) {
    std::string text = "# Note " + std::to_string(i) + "\n\n";
    // The words run through kestrel0 to kestrel96, and 400 words in a row cover every remainder of
    // 97, so each note contains all of them. A query therefore matches every note, and the two
    // layouts must agree on ranking, not just on which notes match. Every eleventh word ends a
    // sentence and a line.
    for (int w = 0; w < 400; ++w) text += "kestrel" + std::to_string((i * 7 + w) % 97) + (w % 11 == 10 ? ".\n" : " ");
    put(src / ("n" + std::to_string(i) + ".md"), text);
  }
  BuildOptions compressed = options(src, tmp.path() / "compressed.vkn");
  compressed.shard_tokens = 9000;
  // Copied after shard_tokens is set, so both packs are cut at the same places and differ only in
  // output, layout and thread count.
  BuildOptions mapped = compressed;
  mapped.output = tmp.path() / "mapped.vkn";
  mapped.mapped = true;
  mapped.threads = 3;
  build_pack(compressed);
  build_pack(mapped);
  EXPECT_EQ(vk::realm::pack_layout(compressed.output), vk::realm::PackLayout::compressed);
  ASSERT_EQ(vk::realm::pack_layout(mapped.output), vk::realm::PackLayout::mapped);

  // Arrays and lexicons stored, the rest deflated; every member verified by libzip's CRC.
  size_t lexicons = 0;
  for (const auto& [name, method] : members(mapped.output)) {
    const bool in_place = name.ends_with(".bin");
    EXPECT_EQ(method, in_place ? ZIP_CM_STORE : ZIP_CM_DEFLATE) << name;
    lexicons += name.ends_with("/lexicon.bin");
    vk::realm::read_zip_member(mapped.output, name);
  }
  vk::realm::LocalRealm a = vk::realm::open_pack(compressed.output);
  vk::realm::LocalRealm b = vk::realm::open_pack(mapped.output);
  // One lexicon.bin for each shard; the compressed pack's shard count serves as the reference.
  EXPECT_EQ(lexicons, a.shards().size());
  // The words alone come to 60 * 400 = 24,000, and at 9000 tokens a shard they need at least three
  // shards, so the comparison below crosses shard borders.
  ASSERT_GT(a.shards().size(), 2u);
  EXPECT_TRUE(b.in_place());
  for (const char* q : {"kestrel5 kestrel17", "Note 12", "kestrel96"}) {
    const auto x = a.search(q, 5), y = b.search(q, 5);
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i)
      EXPECT_EQ(vk::json::dump(vk::realm::to_json(x[i])), vk::json::dump(vk::realm::to_json(y[i])));
    const auto bx = a.best_passages(q, 3), by = b.best_passages(q, 3);
    ASSERT_EQ(bx.size(), by.size());
    for (size_t i = 0; i < bx.size(); ++i) EXPECT_EQ(bx[i].snippet, by[i].snippet);
  }
  // at(0) throws on an empty result, so a recall that finds nothing fails the test instead of
  // reading past the end.
  EXPECT_EQ(vk::shard::to_json(a.recall("kestrel3 kestrel4", 9).at(0)),
            vk::shard::to_json(b.recall("kestrel3 kestrel4", 9).at(0)));
  a.close();
  // The same bytes whatever the number of threads.
  BuildOptions again = mapped;
  again.output = tmp.path() / "again.vkn";
  again.threads = 1;
  build_pack(again);
  EXPECT_EQ(vk::fs::read_file(again.output), vk::fs::read_file(mapped.output));
}

TEST_F(BuiltPack, IdenticalInputGivesIdenticalBytes) {
  for (int i = 0; i < 40; ++i) put(src / ("doc" + std::to_string(i) + ".txt"), "text number " + std::to_string(i));
  // Positional initialisers: they follow the member order of BuildOptions, so reordering that
  // struct changes what these values mean.
  build_pack({src, tmp.path() / "one.vkn", "N", "r", 50});
  // A second copy of the folder, elsewhere, written later.
  const stdfs::path copy = tmp.path() / "elsewhere" / "Field Notes";
  // The recursive copy creates the target folder itself but not its missing parents.
  stdfs::create_directories(copy.parent_path());
  // The copies have new modification times and another absolute path, and the file system may list
  // them in another order. None of this may reach the pack's bytes.
  stdfs::copy(src, copy, stdfs::copy_options::recursive);
  build_pack({copy, tmp.path() / "two.vkn", "N", "r", 50});
  EXPECT_EQ(vk::fs::read_file(tmp.path() / "one.vkn"), vk::fs::read_file(tmp.path() / "two.vkn"));
}

TEST_F(BuiltPack, ShardsHoldAtMostTheGivenTokens) {
  PackBuilder builder(tmp.path() / "cut.vkn", 10);
  // Spaces between words count as tokens and the title does not: four words and three spaces make
  // 7. By the same count the twelve letters of "long" make 12 + 11 = 23.
  builder.add_document("four a", "w1 w2 w3 w4");            // 7 tokens
  builder.add_document("four b", "x1 x2");                  // 3 tokens: fills the first shard
  builder.add_document("long", "a b c d e f g h i j k l");  // 23 tokens: 10 + 10 + 3
  builder.add_document("tail", "zz");                       // 1 token, joins the last piece
  const BuildSummary summary = builder.finish("Cut", nullptr);
  // A document split over several shards still counts once: "long" is cut in three, yet the total
  // is 4.
  EXPECT_EQ(summary.documents, 4);
  EXPECT_EQ(summary.tokens, 34);
  EXPECT_EQ(summary.shards, 4);

  const auto manifest = vk::realm::read_manifest(tmp.path() / "cut.vkn");
  std::vector<int64_t> tokens;
  for (const Json& shard : manifest["shards"]) tokens.push_back(shard["tokens"].get<int64_t>());
  // 7 + 3 fill the first shard exactly, "long" gives 10, 10 and 3, and "tail" adds its 1 token to
  // the last piece, making 4.
  EXPECT_EQ(tokens, (std::vector<int64_t>{10, 10, 10, 4}));

  vk::realm::LocalRealm realm = vk::realm::open_pack(tmp.path() / "cut.vkn");
  EXPECT_EQ(realm.tokens(), 34);
  EXPECT_EQ(realm.recall("x1 x2")[0].doc, "four b");
  // Counting from 0, "k" is token 20 of "long" and "l" is token 22, so both lie in its last piece,
  // in the shard shared with "tail". The hit shows that a later piece keeps its document's title.
  EXPECT_EQ(realm.recall("k l")[0].doc, "long");
  EXPECT_EQ(realm.recall("zz")[0].doc, "tail");
  // finish was given nullptr for the realm, and that must come back as null rather than as a name
  // derived from "Cut".
  EXPECT_TRUE(realm.stats().realm.is_null());
  realm.close();
  EXPECT_THROW(PackBuilder(tmp.path() / "zero.vkn", 0), vk::InvalidArgument);
}

TEST_F(BuiltPack, EmptyFolderIsAnError) {
  stdfs::create_directories(src);
  EXPECT_THROW(build_pack(options(src, tmp.path() / "x.vkn")), vk::Error);
  // The failed build must not leave an output file behind.
  EXPECT_FALSE(stdfs::exists(tmp.path() / "x.vkn"));
  EXPECT_THROW(build_pack(options(tmp.path() / "missing", tmp.path() / "x.vkn")), vk::FileError);
}

TEST_F(BuiltPack, WrongFoldersAreNamedBeforeAnythingIsRead) {
  put(src / "a.md", "# A\n\nThe wren sings.");
  // Catches only FileError, so an exception of another type escapes and fails the test, while a
  // build that succeeds returns "no error" and fails the comparisons below.
  auto error_of = [](const BuildOptions& o) -> std::string {
    try {
      build_pack(o);
    } catch (const vk::FileError& e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_EQ(error_of(options(tmp.path() / "missing", tmp.path() / "x.vkn")),
            (tmp.path() / "missing").string() + ": no such folder");
  EXPECT_NE(error_of(options(src / "a.md", tmp.path() / "x.vkn")).find("a.md: not a folder"), std::string::npos);
  // An output that is a folder is refused before the build, not when it ends.
  const std::string refused = error_of(options(src, tmp.path()));
  EXPECT_NE(refused.find(": is a folder; name the file to write, such as "), std::string::npos) << refused;
  // The ".part" path would lie beside the temporary folder, not in it; its absence shows that no
  // partial output was begun for the refused path.
  EXPECT_FALSE(stdfs::exists(tmp.path().string() + ".part"));
}

TEST_F(BuiltPack, APackBuiltInsideItsFolderIsNotCountedAsAForeignFile) {
  put(src / "a.md", "# A\n\nThe wren sings.");
  put(src / "notes.csv", "a,b");
  BuildOptions o = options(src, src / "self.vkn");
  build_pack(o);
  // The first run leaves self.vkn in the source folder, so only the second run can meet it there.
  // Both write to the same output path, by which the pack can be told from a foreign file.
  const BuildSummary again = build_pack(o);
  EXPECT_EQ(again.documents, 1);
  EXPECT_EQ(again.other_files, 1);  // the CSV file, not the pack
}

TEST(SourceImages, ReferencesOfEachKind) {
  // A quoted title after the target is dropped, and angle brackets allow a space in it. A line
  // break between "]" and "(" makes it no image, and a plain link is not one either.
  EXPECT_EQ(markdown_image_targets("a ![x](img/a.png \"t\") b ![](<sp ace.png>) ![bad]\n(c.png) [link](d.png)"),
            (std::vector<std::string>{"img/a.png", "sp ace.png"}));
  // Both image and figure directives count, indented or not, and a missing space after the two
  // dots is tolerated. The note directive is passed over although its argument looks like an image
  // name.
  EXPECT_EQ(rst_image_targets(".. image:: a.png\n   .. figure::  b.jpg \n.. note:: c.png\n..image:: d.png\n"),
            (std::vector<std::string>{"a.png", "b.jpg", "d.png"}));
}

#ifdef VK_HAVE_TSK
TEST_F(BuiltPack, FiguresAreFoundStoredOnceAndIndexedByTitle) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "png payload";
  const std::string jpeg = "\xff\xd8\xff\xe0jpeg payload";
  put(src / "img" / "a.png", png);
  put(src / "pics" / "b.jpg", jpeg);
  // No document refers to this file: it belongs to notes.md because the folder is named after the
  // stem with ".figures" added. The extra byte makes its content differ from a.png.
  put(src / "notes.figures" / "c.png", png + "c");
  put(src / "img" / "fake.png", "not an image at all");
  put(tmp.path() / "outside.png", png);
  // Of these five references only img/a.png counts, and once: fake.png does not hold image data,
  // ../outside.png leaves the source folder, and the last is a web address.
  put(src / "notes.md",
      "# Notes\n![a](img/a.png) ![again](img/a.png) ![fake](img/fake.png) ![out](../outside.png)"
      " ![web](http://example.com/x.png)\n");
  // The "?v=2" has to be cut off before the file is looked up; the result is the a.png that
  // notes.md already uses, so it is stored once and shared by both articles.
  put(src / "page.html", "<title>Page</title><img src=\"pics/b.jpg\"><img src=\"img/a.png?v=2\">");
  put(src / "plain.txt", "no figures here");
  const BuildSummary summary = build_pack(options(src, tmp.path() / "fig.vkn"));
  EXPECT_EQ(summary.figures, 3);

  const vk::realm::PackManifest manifest = vk::realm::read_manifest(tmp.path() / "fig.vkn");
  EXPECT_EQ(manifest["figures"], true);
  const Json figures =
      vk::json::parse_detect_encoding(vk::realm::read_zip_member(tmp.path() / "fig.vkn", "figures_manifest.json"));
  // Each article lists its figures in the order it refers to them, so "Page" has fig00003 before
  // fig00001. "Notes" has its referenced image first and then the one from its folder, and
  // plain.txt, without figures, has no entry.
  EXPECT_EQ(vk::json::dump(figures),
            R"({"figures": [{"id": "fig00001", "source": "img/a.png", "type": "png"}, )"
            R"({"id": "fig00002", "source": "notes.figures/c.png", "type": "png"}, )"
            R"({"id": "fig00003", "source": "pics/b.jpg", "type": "jpeg"}], )"
            R"("articles": {"Notes": ["fig00001", "fig00002"], "Page": ["fig00003", "fig00001"]}})");

  vk::realm::LocalRealm realm = vk::realm::open_pack(tmp.path() / "fig.vkn");
  EXPECT_TRUE(realm.has_figures());
  EXPECT_EQ(realm.figures_for(std::string("Page")), (std::vector<std::string>{"fig00003", "fig00001"}));
  realm.close();

  // Each figure member is a tile-symbol file that decodes to the image's bytes.
  const stdfs::path tsk = tmp.path() / "b.tsk";
  vk::fs::write_file(tsk, vk::realm::read_zip_member(tmp.path() / "fig.vkn", "figures/fig00003.tsk"));
  // Only the file name is kept inside the member; the path "pics/b.jpg" is recorded in the figures
  // manifest.
  EXPECT_EQ(vk::tsk::read_tsk(tsk).orig_filename, "b.jpg");
  std::ostringstream log;
  vk::tsk::decode(tsk, tmp.path() / "b.out", std::nullopt, log);
  EXPECT_EQ(vk::fs::read_file(tmp.path() / "b.out"), jpeg);

  // Identical input, identical bytes, figures included.
  build_pack(options(src, tmp.path() / "fig2.vkn"));
  EXPECT_EQ(vk::fs::read_file(tmp.path() / "fig.vkn"), vk::fs::read_file(tmp.path() / "fig2.vkn"));
}
#endif

}  // namespace
}  // namespace vk::builder
