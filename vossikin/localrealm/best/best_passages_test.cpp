// Best passages over small hand-made realms: what ranks above what, how words are
// matched, which part of a document the passage is, and what the keyword count keeps.
#include <gtest/gtest.h>

#include "best/passage_window.h"
#include "best/term_folding.h"
#include "vk/fs.h"
#include "vk/realm/local_realm.h"
#include "vk/shard/shard_writer.h"

namespace vk::realm {
namespace {

using vk::json::Json;
using vk::shard::TitledText;

using Shards = std::vector<std::vector<TitledText>>;

// Checks ranking from end to end: each test writes its documents as shards into a temporary
// directory, opens them as a realm and asks questions whose best answer is known by construction.
// Neutral filler text sets document lengths and word distances without matching a question. Two
// tests skip the realm and call the markup trimming and word folding directly, and the last one
// compares the two ranking modes.
struct Realm {
  // Declared before the realm so that it is destroyed after it: the directory outlives the realm
  // opened on it.
  vk::fs::TempDir dir{"vk_best_test_"};
  std::optional<LocalRealm> realm;

  // Shards get the ids s0, s1 and so on, used both as file name and in the manifest. The realm is
  // optional because it can be opened only once the shards are written.
  explicit Realm(const Shards& shards) {
    Json manifest = Json::object();
    manifest["shards"] = Json::array();
    for (size_t s = 0; s < shards.size(); ++s) {
      const std::string id = "s" + std::to_string(s);
      vk::shard::write_shard(dir.path() / id, shards[s]);
      manifest["shards"].push_back(Json{{"id", id}});
    }
    realm.emplace(dir.path(), manifest);
  }
  std::vector<std::string> ranked(const std::string& question, int k = 5) const {
    std::vector<std::string> docs;
    for (const Passage& p : realm->best_passages(question, k)) docs.push_back(p.doc);
    return docs;
  }
};

// Deterministic text: the eight words repeat in order and every twelfth one ends a sentence and a
// line, so filler(12) ends in ".\n" and filler(11) in a space.
std::string filler(int words) {
  static const char* kWords[] = {"lorem", "ipsum", "dolor", "amet", "consectetur", "adipiscing", "elit", "sed"};
  std::string out;
  for (int i = 0; i < words; ++i) out += std::string(kWords[i % 8]) + (i % 12 == 11 ? ".\n" : " ");
  return out;
}

// Of 17 documents, "scheduler" is in 6 and "watchdog" in 1, so realm-wide weights are ln(1 +
// 11.5/6.5) = 1.02 and ln(1 + 16.5/1.5) = 2.48. Counted per shard, "scheduler" would weigh ln(1 +
// 10.5/1.5) = 2.08 in the second shard against 1.54 for "watchdog" in the first, and the wrong
// document could win.
Shards rare_in_one_shard() {
  Shards shards(2);
  shards[0].push_back({"Watchdog", "watchdog " + filler(10)});
  for (int i = 0; i < 5; ++i) shards[0].push_back({"Scheduler " + std::to_string(i), "scheduler " + filler(10)});
  shards[1].push_back({"Scheduler", "scheduler " + filler(10)});
  for (int i = 0; i < 10; ++i) shards[1].push_back({"Filler " + std::to_string(i), filler(11)});
  return shards;
}

// Each case: documents (one shard unless split), a question, and the title that must
// come first.
TEST(BestPassages, RanksByRelevance) {
  struct Case {
    const char* what;
    Shards shards;
    std::string question;
    std::string first;
  };
  // Holds "module" three times, yet the word is in all four documents of the first case and weighs
  // only ln(1 + 0.5/4.5) = 0.11, against 1.20 for "watchdog", which is in one.
  const std::string common = "the module loads a driver module and the module unloads it. ";
  const std::vector<Case> cases = {
      {"a rare word outranks a common one",
       {{{"Common", common + "parameter"},
         {"Rare", "the module loads a watchdog " + filler(4)},
         {"Other", common},
         {"More", common}}},
       "module watchdog",
       "Rare"},
      {"a title match outranks a body match",
       {{{"Notes", "hugepages are reserved at boot. " + filler(30)}, {"Hugepages", filler(30) + " reserved at boot"}}},
       "hugepages reserved",
       "Hugepages"},
      {"the exact word beats its stem",
       {{{"Stemmed", "a barrier orders memory accesses " + filler(10)},
         {"Exact", "barriers order memory accesses " + filler(10)}}},
       "barriers",
       "Exact"},
      {"close words beat scattered ones",
       {{{"Scattered", "dynamic " + filler(40) + " debug " + filler(10)},
         {"Close", filler(20) + " dynamic debug " + filler(30)}}},
       "dynamic debug",
       "Close"},
      // «scheduler» is rare in the second shard but common in the realm; «watchdog» is rare
      // everywhere, so it weighs more whichever shard a document is in.
      {"frequencies are the realm's, not a shard's", rare_in_one_shard(), "watchdog scheduler", "Watchdog"},
  };
  for (const Case& c : cases) {
    const Realm r(c.shards);
    const auto docs = r.ranked(c.question);
    // Stops the test here, as docs[0] below needs a non-empty list.
    ASSERT_FALSE(docs.empty()) << c.what;
    EXPECT_EQ(docs[0], c.first) << c.what;
  }
}

TEST(BestPassages, MatchesCaseAndStemVariants) {
  const Realm r(Shards{{{"Allocation", "Memory ALLOCATION happens early. " + filler(5)},
                        {"Barrier", "One Barrier is enough. " + filler(5)},
                        {"Unrelated", filler(20)}}});
  struct Case {
    std::string question;
    std::string found;
  } cases[] = {
      {"allocate", "Allocation"}, {"allocations", "Allocation"}, {"barriers", "Barrier"}, {"BARRIER", "Barrier"}};
  for (const Case& c : cases) {
    const auto docs = r.ranked(c.question);
    // Exactly one result also shows that the other documents are left out, not just ranked lower.
    ASSERT_EQ(docs.size(), 1u) << c.question;
    EXPECT_EQ(docs[0], c.found) << c.question;
  }
}

TEST(BestPassages, QuestionsWithoutContentWordsFindNothing) {
  // The document contains the words of the first two questions, so a plain word match would find
  // it. Their lack of results comes from dropping stop words, which leaves no query terms.
  const Realm r(Shards{{{"A", "is it in the act of it? how do I do what you can"}}});
  for (const char* q : {"is it in the of it?", "How do I do what you can?", "", "  \t ", "?!"}) {
    EXPECT_TRUE(r.ranked(q).empty()) << q;
  }
  // A limit of zero gives nothing even for a word that does match; the next line shows that the
  // same word finds the document otherwise.
  EXPECT_TRUE(r.realm->best_passages("act", 0).empty());
  EXPECT_EQ(r.ranked("act"), std::vector<std::string>{"A"});
}

TEST(BestPassages, ScoresAreNonNegativeAndOrdered) {
  const Realm r(Shards{{{"One", "kernel kernel module"}, {"Two", "kernel module " + filler(50)}, {"Three", "module"}}});
  const auto passages = r.realm->best_passages("kernel module", 5);
  // One question word is enough to be found: "Three" has only "module".
  ASSERT_EQ(passages.size(), 3u);
  for (size_t i = 0; i < passages.size(); ++i) {
    // A word found in every document still weighs a little, here ln(1 + 0.5/3.5) = 0.13 for
    // "module", so common words cannot push a score below zero.
    EXPECT_GE(passages[i].score, 0);
    if (i > 0) {
      EXPECT_GE(passages[i - 1].score, passages[i].score);
    }
  }
}

TEST(BestPassages, ThePassageIsTheAnsweringPartCutAtBoundaries) {
  const std::string opening = ".. SPDX-License-Identifier: GPL-2.0\n\n=============\nDynamic debug\n=============\n\n";
  const std::string answer = "To enable dynamic debug at boot, add dyndbg to the kernel command line.\n";
  // The answer sits between two 400-word fillers, far from the opening, so a passage taken from
  // the document's start would miss it.
  const std::string text = opening + filler(400) + "\n\n" + answer + filler(400);
  const Realm r(Shards{{{"Dynamic debug", text}}});
  const auto passages = r.realm->best_passages("enable dyndbg at boot", 1);
  ASSERT_EQ(passages.size(), 1u);
  const std::string& snippet = passages[0].snippet;
  EXPECT_EQ(passages[0].doc, "Dynamic debug");
  EXPECT_NE(snippet.find("dyndbg to the kernel command line"), std::string::npos) << snippet;
  // rfind with position 0 can match only at the very start, which makes this a starts-with check.
  EXPECT_EQ(snippet.rfind("To enable", 0), 0u) << "starts at the paragraph: " << snippet;
  EXPECT_EQ(snippet.find("SPDX"), std::string::npos);
  // At most 600 positions: far fewer words than the document.
  EXPECT_LT(snippet.size(), text.size() / 2);
}

TEST(BestPassages, AShortDocumentIsItsOwnPassageWithoutMarkupEdges) {
  const Realm r(Shards{{{"Watchdog",
                         ".. SPDX-License-Identifier: GPL-2.0\n.. include:: <isonum.txt>\n\n========\nWatchdog\n"
                         "========\n\nThe watchdog resets a hung machine.\n\n.. _watchdog-end:\n"}}});
  const auto passages = r.realm->best_passages("watchdog", 1);
  ASSERT_EQ(passages.size(), 1u);
  // The line of "=" above the title goes, but the one below stays: trimming stops at the first
  // line with content.
  EXPECT_EQ(passages[0].snippet, "Watchdog\n========\n\nThe watchdog resets a hung machine.");
}

// A heading loses its "##" but keeps its words, and text made only of blank lines becomes empty.
TEST(TrimMarkupEdges, DropsLinesWithoutContentAtBothEnds) {
  struct Case {
    std::string text, trimmed;
  } cases[] = {
      {"=====\nTitle\n=====\n\nBody.", "Title\n=====\n\nBody."},
      {".. SPDX-License-Identifier: GPL-2.0\n.. include:: ../disclaimer.rst\n.. _label:\n\nText", "Text"},
      {"## Heading\n\nText\n\n----", "Heading\n\nText"},
      {"<div class=\"x\"> <span>\nText\n</div>", "Text"},
      {"Text with .. inside\n..\n", "Text with .. inside"},
      {"\n\n  \n", ""},
      {"Plain text.", "Plain text."},
      {"a\n.. note::\nb", "a\n.. note::\nb"},  // only the edges are trimmed
  };
  for (const Case& c : cases) EXPECT_EQ(best::trim_markup_edges(c.text), c.trimmed) << c.text;
}

TEST(TermFolding, FoldsCaseAndStemsAndKnowsStopWords) {
  best::TermFolder folder;
  // Comparing two folded words, not a literal stem, leaves the test independent of how the stemmer
  // spells its stems.
  EXPECT_EQ(best::fold_word(folder, "Barriers"), best::fold_word(folder, "barrier"));
  EXPECT_EQ(best::fold_word(folder, "allocation"), best::fold_word(folder, "allocate"));
  EXPECT_EQ(best::fold_word(folder, "ÉTÉ"), best::fold_word(folder, "été"));
  const std::string long_word(200, 'x');
  // All 203 characters come back, with only the capital ending changed.
  EXPECT_EQ(best::fold_word(folder, long_word + "ING"), long_word + "ing");  // lower-cased, not stemmed
  for (const char* w : {"how", "the", "section", "which", "does"}) EXPECT_TRUE(best::is_ranking_stop_word(w)) << w;
  for (const char* w : {"kernel", "debug", "act"}) EXPECT_FALSE(best::is_ranking_stop_word(w)) << w;
}

TEST(Ranking, NamesRoundTripAndTheKeywordCountStaysTheDefault) {
  for (Ranking r : {Ranking::keyword, Ranking::best}) EXPECT_EQ(parse_ranking(ranking_name(r)), r);
  EXPECT_THROW(parse_ranking("bm25"), vk::InvalidArgument);
  // "Other" holds the word in lower case only, so a case-sensitive search for "Patent claims"
  // passes it over while best ranking finds both documents.
  const Realm r(Shards{{{"Patent", "Patent law covers patent claims"}, {"Other", "patent"}}});
  const auto keyword = r.realm->search("Patent claims", 5, Ranking::keyword);
  const auto plain = r.realm->search("Patent claims", 5);
  // Equal sizes must hold before the loop indexes both lists with one counter.
  ASSERT_EQ(keyword.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(to_json(keyword[i]), to_json(plain[i]));
  }
  // The keyword count is case-sensitive; best passages are not.
  EXPECT_EQ(plain.size(), 1u);
  EXPECT_EQ(r.realm->search("Patent claims", 5, Ranking::best).size(), 2u);
}

}  // namespace
}  // namespace vk::realm
