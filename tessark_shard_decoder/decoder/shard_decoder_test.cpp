/*
 * Exercises loading, decoding, symbol and document lookup and phrase recall on shards small enough
 * to work out by hand. The WrittenShard tests send texts through write_shard and load the result,
 * so they cover the writer and the reader together. The others use RawShard to set symbol ids,
 * document starts and row order directly, which allows repeated vocabulary strings, shared starts
 * and matches across documents. Most recall results are compared as one-line strings, so the
 * document, the context and the cut points are checked at once.
 */
#include "vk/shard/shard_decoder.h"

#include <gtest/gtest.h>

#include <thread>

#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/json.h"
#include "vk/shard/shard_writer.h"
#include "vk/testing/shard/raw_shard.h"

namespace vk::shard {
namespace {

using testing::RawShard;

// The hit as one line: [doc] before[match]after.
std::string show(const RecallHit& hit) { return "[" + hit.doc + "] " + hit.before + "[" + hit.match + "]" + hit.after; }

// Plain strings let a failed comparison print readable hits.
std::vector<std::string> shown(const std::vector<RecallHit>& hits) {
  std::vector<std::string> lines;
  for (const RecallHit& hit : hits) lines.push_back(show(hit));
  return lines;
}

// Gives each test its own temporary directory, which exists until the test body is done, so a test
// may load the same shard again.
class WrittenShard : public ::testing::Test {
 protected:
  static ShardDecoder write(const std::vector<TitledText>& docs, const std::filesystem::path& dir) {
    write_shard(dir, docs);
    return ShardDecoder(dir);
  }
  vk::fs::TempDir tmp_;
};

// "the cat sat" makes five tokens, spaces included, and "the dog" three, which gives the total of
// 8 and the second document's start at 5. Ids follow first appearance, so the repeated "the" and "
// " add no entries.
TEST_F(WrittenShard, LoadsEveryField) {
  const ShardDecoder shard = write({{"Alpha", "the cat sat"}, {"Beta", "the dog"}}, tmp_.path());
  EXPECT_EQ(shard.dir(), tmp_.path());
  EXPECT_EQ(shard.total(), 8);
  // Each stream position appears in exactly one row, so the row sizes must add up to the stream
  // length.
  size_t postings = 0;
  for (uint32_t id = 0; id < shard.vocab().size(); ++id) postings += shard.postings(id).size();
  EXPECT_EQ(postings, 8u);
  EXPECT_EQ(shard.vocab(), (std::vector<std::string_view>{"the", " ", "cat", "sat", "dog"}));
  ASSERT_EQ(shard.docs().size(), 2u);
  EXPECT_EQ(shard.docs()[1].label, "Beta");
  EXPECT_EQ(shard.doc_starts(), (std::vector<int64_t>{0, 5}));
  EXPECT_EQ(shard.ident().size(), 5u);
  EXPECT_EQ(shard.papers(), 2);
}

TEST_F(WrittenShard, TranslateAcceptsExactlyTheVocabularyIds) {
  const ShardDecoder shard = write({{"A", "x, y"}}, tmp_.path());  // x , ' ' y
  EXPECT_EQ(shard.translate(0), "x");
  EXPECT_EQ(shard.translate(3), "y");
  // 4 is the first id past the end. INT64_MIN would turn into the valid id 0 if it were cut to 32
  // bits before the check.
  for (int64_t id : {int64_t{-1}, int64_t{4}, INT64_MAX, INT64_MIN}) {
    EXPECT_THROW(shard.translate(id), vk::InvalidArgument) << id;
  }
}

// The stream begins "Hello", ",", "  ", "wörld", "—": a run of two spaces is a single token, so
// the span 0 to 3 ends after both. Reversed and outside spans give an empty string, not an error.
TEST_F(WrittenShard, DecodeClampsTheSpan) {
  const std::string text = "Hello,  wörld—42_x! and more words here";
  const ShardDecoder shard = write({{"A", text}}, tmp_.path());
  const int64_t total = shard.total();
  struct Case {
    int64_t a, b;
    std::string expected;
  } cases[] = {
      {-5, 3, "Hello,  "},    {0, 3, "Hello,  "}, {10, 10, ""},           {12, 3, ""},
      {0, total + 100, text}, {3, 5, "wörld—"},   {total, total + 5, ""}, {INT64_MIN, INT64_MAX, text},
      {-9, -1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(shard.decode(c.a, c.b), c.expected) << c.a << ", " << c.b;
}

// The texts hold tabs, newlines, a no-break space, combining marks and runs of spaces, all of
// which must come back byte for byte. The spans come from doc_of, so wrong document ends would
// show up here as well.
TEST_F(WrittenShard, DecodeOfEachDocumentGivesItsTextBack) {
  const std::vector<TitledText> docs = {{"One", "Tab\there,\nnew line  and\u00a0no-break"},
                                        {"Two", "e\u0301 combining, U.S. law's 3½"},
                                        {"Three", "  leading and trailing  "}};
  const ShardDecoder shard = write(docs, tmp_.path());
  for (size_t i = 0; i < docs.size(); ++i) {
    const DocRange range = shard.doc_of(shard.doc_starts()[i]);
    EXPECT_EQ(range.label, docs[i].title);
    EXPECT_EQ(shard.decode(range.start, range.end), docs[i].text);
  }
}

// The ids are "Cat" 0, " " 1, "cat" 2, "  " 3 and "x" 4. The argument is compared as it stands, so
// a change of case, an added space or a phrase of several tokens finds nothing.
TEST_F(WrittenShard, LookupIsExactAndUnnormalised) {
  const ShardDecoder shard = write({{"A", "Cat cat  x"}}, tmp_.path());
  EXPECT_EQ(shard.lookup("Cat"), std::optional<uint32_t>(0));
  EXPECT_EQ(shard.lookup("cat"), std::optional<uint32_t>(2));
  EXPECT_EQ(shard.lookup("  "), std::optional<uint32_t>(3));
  for (std::string_view absent : {"CAT", " cat", "cat ", "Cat cat", "", "dog"}) {
    EXPECT_EQ(shard.lookup(absent), std::nullopt) << absent;
  }
}

// "a" has ids 0, 2 and 4, and the index keeps one entry per distinct string, hence three entries
// for five ids.
TEST(ShardDecoder, LookupOfARepeatedVocabularyStringGivesTheHighestId) {
  vk::fs::TempDir tmp;
  RawShard::of({"a", "b", "a", "c", "a"}, {0, 1, 2, 3, 4}, {{0, "D"}}).write(tmp.path());
  const ShardDecoder shard(tmp.path());
  EXPECT_EQ(shard.lookup("a"), std::optional<uint32_t>(4));
  EXPECT_EQ(shard.lookup("b"), std::optional<uint32_t>(1));
  EXPECT_EQ(shard.ident().size(), 3u);
}

TEST(ShardDecoder, DocOfGivesTheLastDocumentStartingAtOrBeforeThePosition) {
  vk::fs::TempDir tmp;
  // Starts 2, 4, 4, 7 over a 10-token stream: a position before the first start and a
  // shared start; documents leave no gap here but need not begin at 0.
  RawShard::of({"w"}, std::vector<uint32_t>(10, 0), {{2, "D0"}, {4, "D1"}, {4, "D2"}, {7, "D3"}}).write(tmp.path());
  const ShardDecoder shard(tmp.path());
  struct Case {
    int64_t p;
    std::string label;
    int64_t start, end;
  } cases[] = {
      {-3, "D0", 2, 4}, {0, "D0", 2, 4},  {2, "D0", 2, 4},  {3, "D0", 2, 4},   {4, "D2", 4, 7},
      {6, "D2", 4, 7},  {7, "D3", 7, 10}, {9, "D3", 7, 10}, {10, "D3", 7, 10}, {INT64_MAX, "D3", 7, 10},
  };
  // D1 spans 4 to 4 and so is never the answer: position 4 goes to D2. Positions outside the
  // stream are not refused; they fall to the first or the last document.
  for (const Case& c : cases) {
    const DocRange got = shard.doc_of(c.p);
    EXPECT_EQ(got.label, c.label) << c.p;
    EXPECT_EQ(got.start, c.start) << c.p;
    EXPECT_EQ(got.end, c.end) << c.p;
  }
}

// Only the phrase is normalised: its outer whitespace goes and inner runs become one space. The
// stream keeps its own tokens, so "red  fox" with two spaces or a newline does not match. Case
// counts, and so does the difference between a composed é and an e with a combining accent. The
// first hit's context also needs a default pad of at least 16 tokens to reach the end of its
// document.
TEST_F(WrittenShard, RecallNormalisesThePhraseAndMatchesExactly) {
  const ShardDecoder shard = write({{"Spaced", "red fox. red  fox. red\nfox. Red fox."},
                                    {"Accents", "caf\u00e9 and cafe\u0301"},
                                    {"Tail", "one red fox"}},
                                   tmp_.path());
  struct Case {
    std::string phrase;
    std::vector<std::string> hits;
  } cases[] = {
      {"red fox", {"[Spaced] [red fox]. red  fox. red\nfox. Red fox.", "[Tail] one [red fox]"}},
      {"  red\t\nfox ", {"[Spaced] [red fox]. red  fox. red\nfox. Red fox.", "[Tail] one [red fox]"}},
      {"Red fox", {"[Spaced] red fox. red  fox. red\nfox. [Red fox]."}},
      {"RED FOX", {}},
      {"caf\u00e9", {"[Accents] [caf\u00e9] and cafe\u0301"}},
      {"cafe\u0301", {"[Accents] caf\u00e9 and [cafe\u0301]"}},
      {"red wolf", {}},
      {"", {}},
      {" \t\n ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(shard.recall(c.phrase)), c.hits) << c.phrase;
}

// The pad counts tokens, spaces included: pad 2 around "first" takes "of" and a space before it,
// then a space and "ends" after it. A negative pad acts like 0. The two INT64 extremes would
// overflow the position sums if recall did not clamp the pad first.
TEST_F(WrittenShard, RecallContextStopsAtTheDocumentEdges) {
  const ShardDecoder shard =
      write({{"First", "start of first ends here"}, {"Second", "here goes second end"}}, tmp_.path());
  struct Case {
    std::string phrase;
    int64_t pad;
    std::vector<std::string> hits;
  } cases[] = {
      {"start", 16, {"[First] [start] of first ends here"}},
      {"end", 16, {"[Second] here goes second [end]"}},
      {"first", 2, {"[First] of [first] ends"}},
      {"here", 3, {"[First]  ends [here]", "[Second] [here] goes "}},
      {"ends here", 0, {"[First] [ends here]"}},
      {"first", -4, {"[First] [first]"}},
      {"first", INT64_MAX, {"[First] start of [first] ends here"}},
      {"first", INT64_MIN, {"[First] [first]"}},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(shard.recall(c.phrase, c.pad)), c.hits) << c.phrase << " pad " << c.pad;
}

TEST(ShardDecoder, RecallCutsAMatchRunningPastItsDocument) {
  vk::fs::TempDir tmp;
  // "a b" straddles the start of document Y, which is at position 2.
  RawShard::of({"a", " ", "b"}, {0, 1, 2, 1, 0}, {{0, "X"}, {2, "Y"}}).write(tmp.path());
  const ShardDecoder shard(tmp.path());
  // The match covers positions 0 to 2, but X ends at 2, so only "a " remains. The context after it
  // is empty because the cut already lies at the document's end.
  const std::vector<RecallHit> hits = shard.recall("a b");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].doc, "X");
  EXPECT_EQ(hits[0].before, "");
  EXPECT_EQ(hits[0].match, "a ");
  EXPECT_EQ(hits[0].after, "");
}

// Seven "a" tokens hold six occurrences of "a a", since neighbours share an "a". The first call
// leaves max_hits at its default and gets five.
TEST_F(WrittenShard, RecallReportsOverlappingOccurrencesAndStopsAtMaxHits) {
  const ShardDecoder shard = write({{"D", "a a a a a a a"}}, tmp_.path());
  EXPECT_EQ(shard.recall("a a", 0).size(), 5u);
  EXPECT_EQ(shard.recall("a a", 0, 100).size(), 6u);
  const std::vector<RecallHit> one = shard.recall("a a", 1, 1);
  ASSERT_EQ(one.size(), 1u);
  // The blank after the bracket is the one token of context that pad 1 allows.
  EXPECT_EQ(show(one[0]), "[D] [a a] ");
  EXPECT_THROW(shard.recall("a", 16, 0), vk::InvalidArgument);
}

// Each "x" is a hit and pad 2 takes the space and the numbered word on either side. The sixth
// occurrence is dropped by the default limit, so the last context shown ends at k6.
TEST_F(WrittenShard, RecallOfSixOccurrencesGivesTheFirstFiveInStreamOrder) {
  const ShardDecoder shard = write({{"D", "k1 x k2 x k3 x k4 x k5 x k6 x"}}, tmp_.path());
  EXPECT_EQ(shown(shard.recall("x", 2)), (std::vector<std::string>{"[D] k1 [x] k2", "[D] k2 [x] k3", "[D] k3 [x] k4",
                                                                   "[D] k4 [x] k5", "[D] k5 [x] k6"}));
}

// "x y" occurs at 0 in D and at 4 in E. With descending rows the later one is met first, so row
// order also decides which hits survive a small max_hits.
TEST(ShardDecoder, RecallReportsHitsInRowOrder) {
  vk::fs::TempDir tmp;
  RawShard shard_files = RawShard::of({"x", " ", "y"}, {0, 1, 2, 1, 0, 1, 2}, {{0, "D"}, {4, "E"}});
  shard_files.rows = testing::RowOrder::Descending;
  shard_files.write(tmp.path());
  const ShardDecoder shard(tmp.path());
  EXPECT_EQ(shown(shard.recall("x y", 1)), (std::vector<std::string>{"[E] [x y]", "[D] [x y] "}));
}

// The scans of the realm's rankings give the same answers whatever the order of rows.
TEST(ShardDecoder, DocumentScansAgreeForAscendingAndDescendingRows) {
  // x y x | y y | x : documents D (0-2), E (3-4), F (5)
  for (auto order : {testing::RowOrder::Ascending, testing::RowOrder::Descending}) {
    vk::fs::TempDir tmp;
    RawShard files = RawShard::of({"x", "y"}, {0, 1, 0, 1, 1, 0}, {{0, "D"}, {3, "E"}, {5, "F"}});
    files.rows = order;
    files.write(tmp.path());
    const ShardDecoder shard(tmp.path());
    const bool ascending = order == testing::RowOrder::Ascending;
    EXPECT_EQ(shard.rows_ascend(), ascending);
    auto occurrences = [&](uint32_t id) {
      std::vector<std::pair<uint32_t, uint32_t>> out;
      for (const auto& o : shard.occurrences_by_document(id)) out.emplace_back(o.doc, o.count);
      return out;
    };
    // x stands at 0, 2 and 5, so D counts two, F one, and E is left out instead of being listed
    // with zero. The result is in document order even when the row descends.
    EXPECT_EQ(occurrences(0), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}, {2, 1}})) << ascending;
    EXPECT_EQ(occurrences(1), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {1, 2}})) << ascending;
    // The span is half-open and the positions come out ascending: 0 lies before it, 2 and 5
    // inside. In the next check y at 4 is excluded by the end.
    EXPECT_EQ(shard.positions_between(0, 1, 6), (std::vector<uint32_t>{2, 5})) << ascending;
    EXPECT_EQ(shard.positions_between(1, 3, 4), (std::vector<uint32_t>{3})) << ascending;
    EXPECT_TRUE(shard.positions_between(1, 4, 4).empty());
    EXPECT_EQ(shard.postings(0).size(), 3u);
    EXPECT_EQ(shard.posting_count(7), 0u);  // no such row: nothing, where postings() throws
    EXPECT_THROW(shard.postings(7), ShardFormatError);
    EXPECT_EQ(shard.token_at(1), "y");
    EXPECT_THROW(shard.token_at(6), vk::InvalidArgument);
    EXPECT_EQ(shard.document(1).label, "E");
    // The last document has no successor, so it ends at the stream's length of 6.
    EXPECT_EQ(shard.document(2).end, 6);
    EXPECT_THROW(shard.document(3), vk::InvalidArgument);
    EXPECT_EQ(shard.document_index_of(4), 1u);
  }
}

// A document gets at most one credit from each listed id, however many of its positions hold it: D
// has x twice, yet x adds 1. Documents are listed in the order in which they first got credit, not
// by score.
TEST(ShardDecoder, CreditDocumentsCreditsOncePerIdInFirstCreditOrder) {
  // x y x | y y | x
  vk::fs::TempDir tmp;
  RawShard files = RawShard::of({"x", "y"}, {0, 1, 0, 1, 1, 0}, {{0, "D"}, {3, "E"}, {5, "F"}});
  // The capped case depends on ascending rows: in a descending row the first two positions of x
  // would be 5 and 2, which lie in F and D.
  files.rows = testing::RowOrder::Ascending;
  files.write(tmp.path());
  const ShardDecoder shard(tmp.path());
  struct Case {
    std::vector<uint32_t> ids;
    int64_t cap;
    std::vector<std::pair<size_t, int64_t>> credits;
  } cases[] = {
      {{1, 0}, 4000, {{0, 2}, {1, 1}, {2, 1}}},  // y reaches D, E; then x reaches D again and F
      {{0, 0}, 4000, {{0, 2}, {2, 2}}},          // an id listed twice credits twice
      {{0}, 2, {{0, 1}}},                        // the cap: only x's first two postings (both in D)
      {{1}, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<size_t, int64_t>> got;
    for (const auto& credit : shard.credit_documents(c.ids, c.cap)) got.emplace_back(credit.doc, credit.count);
    EXPECT_EQ(got, c.credits);
  }
}

TEST(ShardDecoder, RecallSkipsCandidatesThatWouldLeaveTheStream) {
  vk::fs::TempDir tmp;
  // Stream "b a a c": the rarest "b" (phrase index 2 of "a b") sits at 0, so its
  // candidate would start at -2; "c" anchors "c a" at the last position, and the phrase
  // would end past the stream.
  RawShard::of({"a", " ", "b", "c"}, {2, 1, 0, 1, 0, 1, 3}, {{0, "D"}}).write(tmp.path());
  const ShardDecoder shard(tmp.path());
  EXPECT_TRUE(shard.recall("a b").empty());
  EXPECT_TRUE(shard.recall("c a").empty());
  // The same "b" at position 0 does match when it opens the phrase, since a candidate may start at
  // 0 itself.
  EXPECT_EQ(shown(shard.recall("b a", 0)), (std::vector<std::string>{"[D] [b a]"}));
}

TEST(ShardDecoder, RecallAnchorsOnTheRarestTokenEarliestFirst) {
  vk::fs::TempDir tmp;
  // Rows of x and y both hold two positions, " " holds three. A row that is read holds
  // a posting beyond the stream, so reading it fails: that shows which row anchored.
  RawShard::of({"x", " ", "y"}, {0, 1, 2, 1, 0, 1, 2}, {{0, "D"}}).write(tmp.path());
  std::vector<uint32_t> pos = testing::read_words(tmp.path() / "pos.bin");
  std::vector<uint32_t> offs = testing::read_words(tmp.path() / "offs.bin");
  std::vector<uint32_t> y_row_damaged = pos;
  // offs[2] is where the row of y, symbol 2, begins, so its first position becomes 99 in a stream
  // of 7 tokens.
  y_row_damaged[offs[2]] = 99;
  testing::write_words(tmp.path() / "pos.bin", y_row_damaged);
  const ShardDecoder shard(tmp.path());
  EXPECT_EQ(shard.recall("x y").size(), 2u);  // x anchors: the damaged y row is never scanned
  // x and y tie at two positions each, and y now comes first in the phrase, so its row is scanned
  // and the bad position is met.
  EXPECT_THROW(shard.recall("y x"), ShardFormatError);
}

TEST(ShardDecoder, RecallHitJsonKeepsItsKeyOrder) {
  const RecallHit hit{"Doc", "before ", "match", " after"};
  // Comparing the dumped text, not the parsed values, is what pins the key order.
  EXPECT_EQ(vk::json::dump(to_json(hit)),
            R"({"doc": "Doc", "before": "before ", "match": "match", "after": " after"})");
}

// The vocabulary and the symbol index must stay usable after the decoder holding them has moved,
// both directly and into a vector that may move its elements again as it grows.
TEST_F(WrittenShard, MovedDecoderStillAnswers) {
  ShardDecoder first = write({{"A", "one two three"}}, tmp_.path());
  ShardDecoder moved(std::move(first));
  EXPECT_EQ(moved.lookup("two"), std::optional<uint32_t>(2));
  std::vector<ShardDecoder> many;
  many.push_back(std::move(moved));
  many.push_back(ShardDecoder(tmp_.path()));
  EXPECT_EQ(many[0].recall("two").size(), 1u);
  EXPECT_EQ(many[0].lookup("three"), std::optional<uint32_t>(3));
}

// Queries on a const decoder must be usable from several threads without a lock. Each document
// holds the phrase once, so a limit of 50 returns every hit and any disturbed result shows.
TEST_F(WrittenShard, ManyThreadsShareOneDecoder) {
  std::vector<TitledText> docs;
  for (int d = 0; d < 50; ++d)
    docs.push_back({"Doc " + std::to_string(d), "the common phrase appears in doc " + std::to_string(d)});
  const ShardDecoder shard = write(docs, tmp_.path());
  const std::vector<RecallHit> expected = shard.recall("common phrase", 4, 50);
  ASSERT_EQ(expected.size(), 50u);
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        const std::vector<RecallHit> got = shard.recall("common phrase", 4, 50);
        // Each thread writes only its own counter, so the counters need no lock; they are read
        // after all threads have been joined.
        if (shown(got) != shown(expected)) ++mismatches[t];
        if (shard.decode(0, 3) != "the common") ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace vk::shard
