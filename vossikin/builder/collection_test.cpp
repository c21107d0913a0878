// Real collections: HTML sites with their chrome, copies of one page, shared icons, PDF
// and EPUB books, damaged files, and the same pack whatever the thread count.
#include <gtest/gtest.h>

#include "vk/builder/extract.h"
#include "vk/builder/pack_builder.h"
#include "vk/builder/source.h"
#include "vk/fs.h"
#include "vk/realm/pack.h"
#include "vk/realm/zip_archive.h"
#include "vk/testing/builder/test_documents.h"

namespace vk::builder {
namespace {

namespace stdfs = std::filesystem;
using vk::json::Json;
using namespace vk::builder::testing;

// A page of a documentation site: chrome all around one paragraph of content.
std::string site_page(const std::string& title, const std::string& content, const std::string& icon = "") {
  // The " | Field Guide v2" suffix is the same on each page built here, which gives the builder a
  // shared title part to find and cut. The content sits in a plain div with no main element, so
  // the chrome has to be recognised piece by piece. The heading also carries a "#" link mark, as
  // generated documentation often does.
  return "<html><head><title>" + title +
         " | Field Guide v2</title><script>var nav = 1;</script></head><body>"
         "<a class=\"skip-to-content\" href=\"#c\">Skip to content</a>"
         "<header><h1>Field Guide v2 documentation</h1><form><input name=q><button>Search</button></form></header>"
         "<div role=\"navigation\"><ul><li><a href=\"owls.html\">Owls</a></li><li><a href=\"hawks.html\">Hawks</a>"
         "</li></ul></div>" +
         (icon.empty() ? "" : "<img src=\"" + icon + "\">") + "<div id=\"c\"><h2>" + title +
         "<a class=\"mark\" href=\"#t\">#</a></h2><p>" + content +
         "</p></div><aside>Related pages</aside><footer>Copyright the authors</footer></body></html>";
}

// Packs are written into tmp beside the guide folder, not inside it, so a second build in one test
// does not meet the first pack among its sources.
struct Collection : ::testing::Test {
  vk::fs::TempDir tmp{"vk_collection_test_"};
  stdfs::path src = tmp.path() / "guide";
  std::vector<std::string> log;

  // The name is left unset, so build_pack takes it from the folder; two builds of one folder
  // therefore agree on it whatever their output files are called.
  BuildSummary build(const stdfs::path& out, unsigned threads = 0, int64_t shard_tokens = DEFAULT_SHARD_TOKENS) {
    BuildOptions o;
    o.source_dir = src;
    o.output = out;
    o.threads = threads;
    o.shard_tokens = shard_tokens;
    return build_pack(o, [this](const std::string& line) { log.push_back(line); });
  }
  // Searches the lines of every build made so far in the test, so a negative check covers them
  // all.
  bool logged(const std::string& part) const {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
};

TEST_F(Collection, HtmlPagesGiveTheirContentAndTitleWithoutTheSiteChrome) {
  put(src / "owls.html", site_page("Owls", "The barn owl hunts at night over open fields."));
  put(src / "hawks.html", site_page("Hawks", "The red kite circles above the valley."));
  // This title lacks the site suffix: two of the three pages share it, and that has to be enough
  // for it to be cut.
  put(src / "main.html",
      "<title>Kites</title><nav>Home Next</nav><main><header><h1>Kites</h1></header><p>Kites hover.</p></main>"
      "<p>Outside the main element.</p>");
  build(tmp.path() / "site.vkn");
  vk::realm::LocalRealm realm = vk::realm::open_pack(tmp.path() / "site.vkn");
  const auto passages = realm.search("barn owl");
  ASSERT_FALSE(passages.empty());
  EXPECT_EQ(passages[0].doc, "Owls");  // the shared " | Field Guide v2" suffix is gone
  // A snippet that opens with the heading shows that nothing from the page header or navigation
  // was left in front of it.
  EXPECT_EQ(passages[0].snippet.substr(0, 4), "Owls");
  for (const char* chrome : {"Skip to content", "Search", "Copyright", "Related pages", "var nav", "documentation"}) {
    EXPECT_TRUE(realm.recall(chrome).empty()) << chrome;
  }
  // The link mark follows the heading without a space, so keeping its text would glue "#" to the
  // title.
  EXPECT_TRUE(realm.recall("Owls#").empty());
  // <main> wins over the rest of the page, and its own header is content.
  const auto kites = realm.recall("Kites hover");
  ASSERT_EQ(kites.size(), 1u);
  EXPECT_EQ(kites[0].doc, "Kites");
  // The text before the match is the heading alone, so the nav line "Home Next" was dropped while
  // the header inside main was kept.
  EXPECT_EQ(kites[0].before, "Kites\n\n");
  EXPECT_TRUE(realm.recall("Outside the main").empty());
  realm.close();
}

TEST_F(Collection, CopiesOfOnePageAreIndexedOnceAndCounted) {
  // The YAML comment, the link definition and the brackets exist only in the Markdown form. The
  // pair can match because pages are compared by the words left after reduction, and siblings
  // count as one from an overlap of 0.8.
  put(src / "owls.md",
      "# Owls\n\n<!-- YAML\nadded: v1\n-->\n\nThe [barn owl][] hunts at `night` over open fields, and the\n"
      "tawny owl calls from the woods.\n\n[barn owl]: https://example.com/owl\n");
  put(src / "owls.html",
      site_page("Owls", "The barn owl hunts at night over open fields, and the tawny owl calls from the woods."));
  // These two share neither folder nor stem, so the sibling overlap is not tried on them; the hash
  // of their words has to match.
  put(src / "copy/again.txt", "Hawks\n\nThe red kite circles.");
  put(src / "hawks.txt", "Hawks\n\nThe red kite circles.");
  const BuildSummary summary = build(tmp.path() / "dup.vkn");
  EXPECT_EQ(summary.documents, 2);
  EXPECT_EQ(summary.duplicates, 2);
  EXPECT_NE(skipped_line(summary).find("2 duplicate documents"), std::string::npos);
  vk::realm::LocalRealm realm = vk::realm::open_pack(tmp.path() / "dup.vkn");
  EXPECT_EQ(realm.recall("barn owl hunts").size(), 1u);
  EXPECT_EQ(realm.recall("red kite").size(), 1u);
  realm.close();

  // Pages that only share a stem are not copies.
  put(src / "owls.html", site_page("Owls", "Something else entirely about feathers and beaks and talons."));
  // Three remain: owls.md, the rewritten owls.html and one of the two hawks copies. The owls pages
  // are still compared as siblings, but their overlap is now below 0.8.
  EXPECT_EQ(build(tmp.path() / "dup2.vkn").documents, 3);
}

#ifdef VK_HAVE_TSK
TEST_F(Collection, IconsAndImagesOnMostPagesAreNotFigures) {
  // Each image stands for one outcome: the arrow is too small, the logo is large enough but on all
  // four pages, and the owl is large and on one page only.
  put(src / "img/arrow.png", png_of_size(16, 16));
  put(src / "img/logo.png", png_of_size(200, 60));
  put(src / "img/owl.png", png_of_size(640, 480));
  for (const char* page : {"a", "b", "c", "d"}) {
    // The page letter keeps the words of the four pages different; with equal words they would be
    // dropped as duplicates and the logo would no longer be on most documents.
    const std::string body = std::string("Page ") + page + " text about birds number " + page;
    const std::string own = std::string(page) == "a" ? "<img src=\"img/owl.png\">" : "";
    put(src / (std::string(page) + ".html"), "<title>" + std::string(page) +
                                                 "</title><img src=\"img/arrow.png\"><img src=\"img/logo.png\">" + own +
                                                 "<p>" + body + "</p>");
  }
  const BuildSummary summary = build(tmp.path() / "fig.vkn");
  EXPECT_EQ(summary.figures, 1);
  // Four pages use the arrow, yet it counts once, because build_pack gathers small images in a set
  // of source names.
  EXPECT_EQ(summary.small_images, 1);
  EXPECT_EQ(summary.shared_images, 1);
  EXPECT_NE(skipped_line(summary).find("1 image too small to be a figure"), std::string::npos);
  EXPECT_NE(skipped_line(summary).find("1 image shared by most documents"), std::string::npos);
  const Json figures =
      vk::json::parse_detect_encoding(vk::realm::read_zip_member(tmp.path() / "fig.vkn", "figures_manifest.json"));
  // The logo comes before the owl on page a, but the owl is fig00001: an image dropped as shared
  // uses up no number.
  EXPECT_EQ(vk::json::dump(figures["articles"]), R"({"a": ["fig00001"]})");
  EXPECT_EQ(figures["figures"][0]["source"], "img/owl.png");
}
#endif

TEST(PlainText, FirstLineIsTheTitleWhenItLooksLikeOne) {
  struct Case {
    std::string text;
    std::optional<std::string> title;
  };
  // A title must be set apart from the body by a blank line, an underline or a heading mark. A
  // first line that wraps into the next, one of 100 characters, and a lone line with no body after
  // it are all taken as text.
  const std::vector<Case> cases = {
      {"\n\nField Notes\n\nBody text.", "Field Notes"},
      {"Field Notes\n===========\nBody.", "Field Notes"},
      {"# Marked\n\nBody.", "Marked"},
      {"A first line that runs on\ninto the second line.\n", std::nullopt},
      {std::string(100, 'x') + "\n\nbody", std::nullopt},
      {"only one line", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_text_title(c.text), c.title) << c.text;
}

TEST(MarkupText, WhatAReaderSees) {
  // Directives such as include and toctree vanish with their contents, while a note keeps its body
  // without the indent. A role shows its label and not its target, "::" shrinks to ":", and the
  // literal block after it keeps its four spaces.
  EXPECT_EQ(rst_reader_text(".. SPDX-License-Identifier: GPL-2.0\n\n.. include:: <isonum.txt>\n\n.. _owls:\n\n"
                            "=====\nOwls\n=====\n\n.. toctree::\n   :maxdepth: 2\n\n   barn\n   tawny\n\n"
                            "See :ref:`the barn owl <barn>` and ``struct owl``::\n\n    owl_hunt(night);\n\n"
                            ".. note::\n   Owls hunt at night.\n\n..\n   a comment\n   over lines\n\nEnd.\n"),
            "Owls\n\nSee the barn owl and struct owl:\n\n    owl_hunt(night);\n\nOwls hunt at night.\n\nEnd.");
  // Heading underlines and closing marks go, and a picture leaves its alternative text. Inside the
  // fence "[a]" must stay as it is, since brackets there are code and not a link.
  EXPECT_EQ(markdown_reader_text("Owls\n====\n\n<!-- hidden -->\n## Barn owl ##\n\nSee [the owl](owl.md) and "
                                 "![a picture](owl.png), `code`, **bold**.\n\n```js\nconst [a] = b;\n```\n\n"
                                 "[ref]: https://example.com\n---\n"),
            "Owls\n\nBarn owl\n\nSee the owl and a picture, code, bold.\n\nconst [a] = b;");
}

TEST_F(Collection, PdfAndEpubBooksAreSearchedAndRecalled) {
  // Each inner list is a page and each string a line on it, so the eggs sentence stands alone on
  // page two.
  put(src / "paper.pdf",
      tiny_pdf({{"Nesting habits of kestrels", "Kestrels nest in old crow nests."}, {"They lay four to six eggs."}},
               "Kestrel Nesting"));
  // No document title is passed here, so the name expected below has to come from the first line
  // of the page.
  put(src / "untitled.pdf", tiny_pdf({{"Falcon Notes", "", "Peregrines stoop at great speed."}}));
  write_epub(src / "book.epub", "Birds of the Marsh",
             {{"one.xhtml", "<h1>Herons</h1><p>The grey heron waits in the reeds.</p><img src=\"img/heron.png\"/>"},
              {"two.xhtml", "<h1>Bitterns</h1><p>The bittern booms at dusk.</p>"}},
             {{"img/heron.png", png_of_size(300, 200)}});
  const BuildSummary summary = build(tmp.path() / "books.vkn");
  // Two PDFs and one book: the two chapters of the EPUB do not count separately.
  EXPECT_EQ(summary.documents, 3);
  vk::realm::LocalRealm realm = vk::realm::open_pack(tmp.path() / "books.vkn");
  const auto eggs = realm.recall("four to six eggs");
  ASSERT_EQ(eggs.size(), 1u);
  EXPECT_EQ(eggs[0].doc, "Kestrel Nesting");
  EXPECT_NE(eggs[0].before.find("crow nests.\n\nThey lay "), std::string::npos);  // a page break is a blank line
  EXPECT_EQ(realm.search("kestrels nest")[0].doc, "Kestrel Nesting");
  EXPECT_EQ(realm.recall("Peregrines stoop")[0].doc, "Falcon Notes");
  // Both chapters, in spine order, in one document titled by the package.
  const auto booms = realm.recall("bittern booms");
  ASSERT_EQ(booms.size(), 1u);
  EXPECT_EQ(booms[0].doc, "Birds of the Marsh");
  // The herons sentence is from the first chapter, so finding it before the bittern shows that the
  // chapters were joined in reading order.
  EXPECT_NE(booms[0].before.find("reeds."), std::string::npos);
#ifdef VK_HAVE_TSK
  // The heron picture is in one of three documents, so it is not taken for a shared image.
  EXPECT_EQ(summary.figures, 1);
  EXPECT_EQ(realm.figures_for(std::string("Birds of the Marsh")), std::vector<std::string>{"fig00001"});
#endif
  realm.close();
}

TEST_F(Collection, DamagedAndForeignFilesAreSkippedWithALineEach) {
  put(src / "good.md", "# Good\n\nThe wren sings loudly.");
  put(src / "broken.pdf", "%PDF-1.4\nthis is not really a pdf at all");
  // A page without any lines: the PDF itself is well formed but gives no words.
  put(src / "scan.pdf", tiny_pdf({{}}));
  put(src / "locked.pdf", encrypted_pdf({{"Secret heron counts"}}, "letmein", "owner"));
  put(src / "bad.epub", "not a zip");
  // The table is reported and counted as a file of another kind, whereas the stylesheet and the
  // file under .git are passed over in silence.
  put(src / "table.csv", "a,b");
  put(src / "style.css", "p {}");
  put(src / ".git/config", "[core]");
  const BuildSummary summary = build(tmp.path() / "mixed.vkn");
  EXPECT_EQ(summary.documents, 1);
  // The four are broken.pdf, scan.pdf, locked.pdf and bad.epub; each gives a log line and the
  // build goes on.
  EXPECT_EQ(summary.unreadable, 4);
  EXPECT_EQ(summary.other_files, 1);
  EXPECT_TRUE(logged("skipped broken.pdf: not a readable PDF"));
  EXPECT_TRUE(logged("skipped locked.pdf: encrypted PDF (needs a password)"));
  EXPECT_TRUE(logged("skipped scan.pdf: PDF without text"));
  EXPECT_TRUE(logged("skipped bad.epub: not a readable EPUB"));
  EXPECT_TRUE(logged("skipped table.csv: not a kind of document"));
  EXPECT_FALSE(logged("style.css"));
  EXPECT_FALSE(logged("config"));
  // Only counts above zero get a part, so duplicates and images do not appear in the line.
  EXPECT_EQ(skipped_line(summary), "skipped: 4 unreadable files \u00b7 1 file of another kind");
  vk::realm::LocalRealm realm = vk::realm::open_pack(tmp.path() / "mixed.vkn");
  EXPECT_EQ(realm.recall("wren sings").size(), 1u);
  EXPECT_TRUE(realm.recall("heron counts").empty());
  realm.close();
}

TEST_F(Collection, PdfEncryptedOnlyAgainstCopyingIsRead) {
  // No user password: every reader opens it, so its words belong in the pack.
  put(src / "open.pdf", encrypted_pdf({{"Herons wade in shallow water."}}, "", "owner", "Field Guide to Herons"));
  const BuildSummary summary = build(tmp.path() / "open.vkn");
  EXPECT_EQ(summary.documents, 1);
  EXPECT_EQ(summary.unreadable, 0);
  vk::realm::LocalRealm realm = vk::realm::open_pack(tmp.path() / "open.vkn");
  const auto found = realm.recall("shallow water");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].doc, "Field Guide to Herons");
  realm.close();
}

TEST_F(Collection, SamePackFromOneThreadAndFromMany) {
  // Enough text for several shards and for members of several deflate pieces.
  std::string big;
  // 120,000 words at 50,000 tokens a shard need at least three shards. The first line is "word0."
  // with no blank line after it, so it is no title and the document is named after its file, big.
  for (int i = 0; i < 120000; ++i) big += "word" + std::to_string(i % 5000) + (i % 13 == 0 ? ".\n" : " ");
  put(src / "big.txt", big);
  for (int i = 0; i < 60; ++i) {
    // The numbers keep the words of each note distinct, so none of the sixty is dropped as a
    // duplicate.
    put(src / ("notes/n" + std::to_string(i) + ".md"),
        "# Note " + std::to_string(i) + "\n\nText of note " + std::to_string(i * 7919) + ".\n");
  }
  put(src / "paper.pdf", tiny_pdf({{"A paper on wrens"}}));
  const BuildSummary one = build(tmp.path() / "one.vkn", 1, 50000);
  const BuildSummary many = build(tmp.path() / "many.vkn", 7, 50000);
  EXPECT_GE(one.shards, 3);
  EXPECT_EQ(one.tokens, many.tokens);
  // The comparison is byte for byte, so results taken in order of completion, or the output's own
  // name stored in the pack, would make it fail.
  EXPECT_EQ(vk::fs::read_file(tmp.path() / "one.vkn"), vk::fs::read_file(tmp.path() / "many.vkn"));
  vk::realm::LocalRealm realm = vk::realm::open_pack(tmp.path() / "many.vkn");
  EXPECT_EQ(realm.tokens(), one.tokens);
  // The numbers wrap at 5000: word 4999 is followed by word0, and as 4999 % 13 is 7 a space and
  // not a full stop stands between them.
  EXPECT_EQ(realm.recall("word4999 word0")[0].doc, "big");
  realm.close();
}

}  // namespace
}  // namespace vk::builder
