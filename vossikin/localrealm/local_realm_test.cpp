// The realm over shard directories written by the shard writer: content tokens, search
// ranking and order, the scan cap, snippets, recall across shards, name, statistics and
// the figure index.
#include "vk/realm/local_realm.h"

#include <gtest/gtest.h>

#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/shard/shard_writer.h"

namespace vk::realm {
namespace {

using vk::json::Json;
using vk::shard::TitledText;

// A work directory with one shard directory per entry, and the manifest that names them.
struct ShardSet {
  vk::fs::TempDir dir{"vk_realm_test_"};
  Json manifest = Json::object();

  // The order of the entries becomes the shard order in the manifest, which the ranking tests
  // depend on.
  explicit ShardSet(const std::vector<std::pair<std::string, std::vector<TitledText>>>& shards) {
    manifest["shards"] = Json::array();
    for (const auto& [id, docs] : shards) {
      vk::shard::write_shard(dir.path() / id, docs);
      manifest["shards"].push_back(Json{{"id", id}});
    }
  }
  // Loads a new realm from the manifest as it stands now, so a test can edit `manifest` and call
  // this again to see the effect.
  LocalRealm realm(std::optional<Json> figures = std::nullopt) const {
    return LocalRealm(dir.path(), manifest, std::nullopt, std::move(figures));
  }
};

std::vector<std::string> docs_of(const std::vector<Passage>& passages) {
  std::vector<std::string> out;
  for (const auto& p : passages) out.push_back(p.doc);
  return out;
}

std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ContentTokens, KeepsOnlyContentWords) {
  struct Case {
    std::string question;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"is it in the of it?", {}},
      {"is it in the act of it?", {"act"}},                            // «act» is neither short nor a stop word
      {"The IS Section tHe sHaLl", {}},                                // stop words in any case
      {"What is the US law on A and I?", {"What", "US", "law", "I"}},  // «A» is the stop word «a»
      {"an ox is no 42 but 123 is", {"but", "123"}},                   // short lower-case words and numbers drop
      {"wait...   really?!", {"wait", "...", "really"}},
      {"kernel kernel\tKernel", {"kernel", "kernel", "Kernel"}},      // repetitions kept, case kept
      {"\u00c9T\u00c9 \u01c5a x_ X_ _ 7_", {"\u00c9T\u00c9", "X_"}},  // titlecase U+01C5 breaks all-upper
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalRealm::_content_tokens(c.question), c.tokens) << c.question;
}

TEST(RealmSearch, RanksByContentTokensCaseSensitively) {
  ShardSet set(
      {{"s1", {{"Patents", "patent law and patent office"}, {"Offices", "office hours"}, {"Both", "Patent office"}}}});
  LocalRealm realm = set.realm();
  // One content word is left, "act", and no document contains it. This is the path through the
  // shard lookup, not the early return for a question of stop words.
  EXPECT_TRUE(realm.search("is it in the act of it?").empty());
  EXPECT_TRUE(realm.search("nowhere words").empty());

  auto passages = realm.search("Patent office");
  // "Both" contains the two words and scores 2. The other documents contain only "office", score 1
  // and stay in document order.
  ASSERT_EQ(docs_of(passages), (std::vector<std::string>{"Both", "Patents", "Offices"}));
  EXPECT_EQ(passages[0].score, 2);
  EXPECT_EQ(passages[1].score, 1);  // «Patent» does not match «patent»

  // A word named twice counts twice for the documents that contain it.
  passages = realm.search("office hours office");
  // "Offices" gets 2 for "office" and 1 for "hours". The other two get 2 each for "office" and
  // keep their document order.
  ASSERT_EQ(docs_of(passages), (std::vector<std::string>{"Offices", "Patents", "Both"}));
  EXPECT_EQ(passages[0].score, 3);
  EXPECT_EQ(passages[1].score, 2);
  EXPECT_EQ(passages[2].score, 2);
}

TEST(RealmSearch, EqualCountsKeepFirstCreditOrderAcrossShards) {
  ShardSet set({{"s1", {{"one", "beta gamma"}, {"two", "alpha"}, {"three", "gamma alpha"}}},
                {"s2", {{"four", "alpha"}, {"five", "beta"}}}});
  LocalRealm realm = set.realm();
  // s1: alpha credits two, three; beta credits one; gamma credits one, three.
  // Counts: three 2, one 2, two 1; s2: four 1, five 1.
  auto passages = realm.search("alpha beta gamma", 10);
  // Ties follow the first credit, not the place in the shard: "three" comes before "one" because
  // "alpha", the first word asked, had already credited it when "beta" reached "one". Between the
  // shards, the equal counts of "two", "four" and "five" follow shard order.
  EXPECT_EQ(docs_of(passages), (std::vector<std::string>{"three", "one", "two", "four", "five"}));
}

TEST(RealmSearch, DuplicateTitlesAreSeparateDocuments) {
  ShardSet set({{"s1", {{"Same", "cobalt blue"}, {"Same", "cobalt red"}, {"Other", "cobalt"}}}});
  auto passages = set.realm().search("cobalt red");
  // Documents are told apart by index and not by title, so the two named "Same" are not merged.
  // The second contains both words and leads with 2; the others tie at 1 in document order.
  ASSERT_EQ(passages.size(), 3u);
  EXPECT_EQ(passages[0].doc, "Same");
  EXPECT_EQ(passages[0].snippet, "cobalt red");
  EXPECT_EQ(passages[1].snippet, "cobalt blue");
  EXPECT_EQ(passages[2].doc, "Other");
}

TEST(RealmSearch, ScanCapLimitsCreditToFirstPostings) {
  // «common» occurs 4000 times in the first document, then once in the second.
  ShardSet set({{"s1", {{"first", repeat("common ", 4000)}, {"second", "common rare"}}}});
  LocalRealm realm = set.realm();
  // The first document's 4000 postings use up the default cap, so the single posting of the second
  // is not seen.
  EXPECT_EQ(docs_of(realm.search("common")), (std::vector<std::string>{"first"}));
  // A cap of 4001 takes in exactly one more posting, the one in the second document.
  EXPECT_EQ(docs_of(realm.search("common", 5, 600, 4001)), (std::vector<std::string>{"first", "second"}));
  // The second document is credited for «rare» only.
  auto passages = realm.search("common rare");
  ASSERT_EQ(docs_of(passages), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(passages[1].score, 1);
}

TEST(RealmSearch, KeepsTheBestK) {
  std::vector<TitledText> eight;
  // d0 to d4 contain both words and d5 to d7 only "lamp", so five documents score 2 and three
  // score 1.
  for (int i = 0; i < 8; ++i) eight.push_back({"d" + std::to_string(i), i < 5 ? "lamp oil" : "lamp"});
  ShardSet set({{"s1", eight}});
  LocalRealm realm = set.realm();
  // Without a `k` five passages come back, here exactly those that score 2.
  EXPECT_EQ(docs_of(realm.search("lamp oil")), (std::vector<std::string>{"d0", "d1", "d2", "d3", "d4"}));
  EXPECT_EQ(realm.search("lamp", 3).size(), 3u);
  // A limit above the number of matches adds nothing: only the five documents with "oil" are
  // returned.
  EXPECT_EQ(realm.search("oil", 9).size(), 5u);
  EXPECT_TRUE(realm.search("lamp", 0).empty());
}

TEST(RealmSearch, SnippetIsTheTrimmedBeginningOfTheDocument) {
  const std::string long_text = "\n  " + repeat("word ", 400) + "tail";  // 803 tokens
  ShardSet set({{"s1", {{"short", "  \tshort text here \n"}, {"long", long_text}}}});
  LocalRealm realm = set.realm();
  auto passages = realm.search("short text");
  ASSERT_EQ(passages.size(), 1u);
  EXPECT_EQ(passages[0].snippet, "short text here");
  // The match is the last word of the text, far beyond the snippet's reach, which shows that a
  // snippet starts at the document's beginning and not at the match.
  passages = realm.search("tail");
  ASSERT_EQ(passages.size(), 1u);
  // 600 positions: the leading white-space run, then 599 alternating words and spaces.
  EXPECT_EQ(passages[0].snippet, repeat("word ", 299) + "word");
  // Three positions are the leading white space, "word" and a space; trimming leaves the word
  // alone.
  EXPECT_EQ(realm.search("tail", 5, 3)[0].snippet, "word");
}

TEST(RealmRecall, TakesEarlierShardsFirstUpToMaxHits) {
  std::vector<std::pair<std::string, std::vector<TitledText>>> shards;
  for (const char* id : {"s1", "s2", "s3"}) {
    shards.push_back({id, {{std::string("doc ") + id, "x echo y echo z echo"}}});
  }
  ShardSet set(shards);
  LocalRealm realm = set.realm();
  // The limit falls inside the second shard: three hits come from s1, two from s2 and none from
  // s3.
  auto hits = realm.recall("echo", 5);
  ASSERT_EQ(hits.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hits[i].doc, "doc s1");
  EXPECT_EQ(hits[3].doc, "doc s2");
  EXPECT_EQ(hits[4].doc, "doc s2");
  // This is the second "echo" in s2, so its context reaches to both ends of that short document.
  EXPECT_EQ(hits[4].before, "x echo y ");
  EXPECT_EQ(hits[4].after, " z echo");
  EXPECT_EQ(realm.recall("echo").size(), 5u);
  // A limit beyond the supply returns the nine hits there are, three from each shard.
  EXPECT_EQ(realm.recall("echo", 100).size(), 9u);
  EXPECT_TRUE(realm.recall("absent").empty());
  // A limit of zero is an error here, whereas search() answers k = 0 with an empty list.
  EXPECT_THROW(realm.recall("echo", 0), vk::InvalidArgument);
}

TEST(RealmStats, NameFollowsTheManifest) {
  ShardSet set({{"a", {{"t1", "one two"}, {"t2", "three"}}}, {"b", {{"t3", "four"}}}});
  set.manifest["realm"] = "kernel";
  LocalRealm with_realm_only = set.realm();
  EXPECT_EQ(with_realm_only.name(), "kernel");
  // White space counts as a token: "one two" makes three, and "three" and "four" add one each,
  // which gives 5. `papers` counts documents across both shards.
  EXPECT_EQ(vk::json::dump(to_json(with_realm_only.stats())),
            R"({"realm": "kernel", "name": "kernel", "shards": 2, "papers": 3, "tokens": 5})");

  // A name that is present but null is reported as null; the realm's value steps in only when the
  // key is absent.
  set.manifest["name"] = nullptr;
  EXPECT_EQ(vk::json::dump(to_json(set.realm().stats())),
            R"({"realm": "kernel", "name": null, "shards": 2, "papers": 3, "tokens": 5})");

  set.manifest.erase("realm");
  set.manifest["name"] = "K\u00e9rnel";
  // The raw string holds the escape as six plain characters, so this also pins that the JSON
  // output writes the accented letter in escaped form.
  EXPECT_EQ(vk::json::dump(to_json(set.realm().stats())),
            R"({"realm": null, "name": "K\u00e9rnel", "shards": 2, "papers": 3, "tokens": 5})");
}

TEST(RealmFigures, IndexKeysAreTheFirst90CodePoints) {
  ShardSet set({{"s1", {{"t", "x"}}}});
  // The accented letter takes two bytes in UTF-8, so 90 of them are 180 bytes. A cut counted in
  // bytes would end after 45 letters and give a different key.
  const std::string long_title = repeat("\u00e9", 90) + repeat("a", 30);  // 120 code points
  Json figures = Json::object();
  figures["figures"] = Json::array({"f1", "f2", "f3"});
  figures["articles"] = Json::object();
  figures["articles"][long_title] = Json::array({"f1"});
  figures["articles"][repeat("\u00e9", 90) + "zzz"] = Json::array({"f2"});
  figures["articles"]["Plain"] = Json::array({"f3"});
  LocalRealm realm = set.realm(figures);
  EXPECT_TRUE(realm.has_figures());
  // Three different titles agree in their first 90 code points, so the lookup finds the lists of
  // both indexed articles joined under one key.
  EXPECT_EQ(realm.figures_for(repeat("\u00e9", 90) + "other tail"), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(realm.figures_for(std::string("Plain")), (std::vector<std::string>{"f3"}));
  EXPECT_TRUE(realm.figures_for(std::string("Absent")).empty());
  EXPECT_TRUE(realm.figures_for(std::nullopt).empty());

  figures["articles"][""] = Json::array({"f9"});
  // A missing label is looked up like an empty title. It finds nothing above because no article
  // had that title, and finds f9 once one does.
  EXPECT_EQ(set.realm(figures).figures_for(std::nullopt), (std::vector<std::string>{"f9"}));
}

TEST(RealmFigures, FiguresFlagDecidesHasFigures) {
  ShardSet set({{"s1", {{"t", "x"}}}});
  Json articles = Json{{"t", Json::array({"f1"})}};
  const std::vector<std::pair<Json, bool>> cases = {{Json::array(), false},
                                                    {Json::array({"f1"}), true},
                                                    {Json::object(), false},
                                                    {"", false},
                                                    {"yes", true},
                                                    {0, false},
                                                    {2, true},
                                                    {true, true},
                                                    {false, false},
                                                    {nullptr, false}};
  // The article index is the same in each case, so figures_for must answer even where has_figures
  // is false: the flag does not control the index.
  for (const auto& [value, expected] : cases) {
    Json figures = {{"figures", value}, {"articles", articles}};
    LocalRealm realm = set.realm(figures);
    EXPECT_EQ(realm.has_figures(), expected) << value.dump();
    EXPECT_EQ(realm.figures_for(std::string("t")), (std::vector<std::string>{"f1"}));
  }
  // Without a figures manifest an empty object stands in for it, and the missing `figures` key
  // then reads as unset, as it does in the next case.
  EXPECT_FALSE(set.realm().has_figures());
  EXPECT_FALSE(set.realm(Json{{"articles", articles}}).has_figures());
}

TEST(RealmConstruction, RefusesBadManifests) {
  ShardSet set({{"s1", {{"t", "x"}}}});
  const std::vector<Json> bad = {
      Json::object(),
      Json{{"shards", "s1"}},
      Json{{"shards", Json::array({Json::object()})}},
      Json{{"shards", Json::array({Json{{"id", 7}}})}},
      Json{{"shards", Json::array({Json{{"id", ".."}}})}},
      Json{{"shards", Json::array({Json{{"id", "s1/../s1"}}})}},
  };
  // The entries break one rule each: no list, a list of the wrong type, no id, an id that is not a
  // string, and two that are not a single path component. `s1/../s1` would lead to an existing
  // shard, yet its form alone is refused.
  for (const Json& manifest : bad) {
    EXPECT_THROW(LocalRealm(set.dir.path(), manifest), vk::Error) << manifest.dump();
  }
  // A shard directory that is not there: the decoder's error, naming the file.
  try {
    // The id is well formed and passes the manifest checks, so the error comes from loading the
    // shard.
    LocalRealm(set.dir.path(), Json{{"shards", Json::array({Json{{"id", "missing"}}})}});
    // Without this line the test would pass when nothing is thrown.
    FAIL() << "no error";
  } catch (const vk::FileError& e) {
    EXPECT_NE(std::string(e.what()).find("seq.bin"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vk::realm
