// A library of three packs against one pack holding the same shards: the same passages,
// hits and best passages in the same order, each attributed to the right pack.
#include "vk/realm/local_library.h"

#include <gtest/gtest.h>

#include <optional>

#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/realm/pack.h"
#include "vk/testing/realm/test_pack.h"

namespace vk::realm {
namespace {

namespace stdfs = std::filesystem;
using testing::manifest_text;
using testing::Method;
using testing::TestZip;
using vk::shard::TitledText;

// A full stop follows every ninth word: 50 words give five sentence ends, after words 9, 18, 27,
// 36 and 45.
std::string library_filler(const std::string& word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += word + (i % 9 == 8 ? ". " : " ");
  return out;
}

// Pack a: "kestrel" everywhere (common); pack c: "merlin" once (rare in the library, but
// common within pack c's one shard).
const std::vector<std::vector<TitledText>> kLibraryShards = {
    {{"Kestrel one", "kestrel falcon " + library_filler("field", 50)},
     {"Kestrel two", "kestrel kestrel hovering " + library_filler("field", 30)},
     {"Kestrel three", "kestrel falcon"}},
    {{"Falcon", "falcon dives " + library_filler("sky", 40) + " kestrel"}, {"Owl", "owl hunts at night"}},
    {{"Merlin", "merlin falcon kestrel"}, {"Merlin again", "merlin merlin hovering"}},
};
const std::vector<std::string> kLibraryIds = {"a1", "b1", "c1"};
// Keyword search matches the exact case, so "Falcon" finds nothing in the texts there and only
// "owl" and "night" count. No document contains "nothing" or "here".
const std::vector<std::string> kLibraryQuestions = {"kestrel falcon", "merlin hovering kestrel", "Falcon owl night",
                                                    "How does the kestrel hover?", "nothing here"};
const std::vector<std::string> kLibraryPhrases = {"kestrel", "falcon", "merlin", "hovering"};

struct Library : ::testing::Test {
  // Must stay above `joined`, whose initialiser reads its path: members are initialised in the
  // order of declaration.
  vk::fs::TempDir tmp{"vk_library_test_"};
  std::vector<stdfs::path> packs;
  stdfs::path joined = tmp.path() / "joined.vkn";

  void SetUp() override {
    // Three one-shard packs, alternating layouts, and one pack of all three shards.
    TestZip all;
    // The ids stand in the same order as the separate packs, because keyword ties fall to the
    // earlier shard.
    all.add("manifest.json", manifest_text(kLibraryIds, R"("name": "all")"));
    for (size_t i = 0; i < kLibraryShards.size(); ++i) {
      TestZip zip;
      zip.add("manifest.json", manifest_text({kLibraryIds[i]}));
      // Packs a and c are stored aligned, pack b is deflated. The tests count on this: realm 0 is
      // read in place, realm 1 from an extracted directory.
      zip.add_shard(kLibraryIds[i], kLibraryShards[i], i % 2 == 0 ? Method::StoredAligned : Method::Deflate);
      // Gives a-birds.vkn, b-birds.vkn and c-birds.vkn, names that sort in pack order and ahead of
      // joined.vkn.
      packs.push_back(tmp.path() / (std::string(1, static_cast<char>('a' + i)) + "-birds.vkn"));
      zip.write(packs.back());
      all.add_shard(kLibraryIds[i], kLibraryShards[i]);
    }
    all.write(joined);
  }
};

std::string library_dump(const Passage& p) { return vk::json::dump(to_json(p)); }

TEST_F(Library, ThreePacksAnswerAsOnePackOfTheirShardsWithEachAnswerAttributed) {
  LocalLibrary library = LocalLibrary::open(packs);
  LocalRealm one = open_pack(joined);
  ASSERT_EQ(library.size(), 3u);
  EXPECT_EQ(library.pack_name(0), "a-birds");
  EXPECT_TRUE(library.realm(0).in_place());
  EXPECT_FALSE(library.realm(1).in_place());

  // Which pack each document title lives in.
  auto pack_of = [](const std::string& doc) -> size_t {
    for (size_t p = 0; p < kLibraryShards.size(); ++p) {
      for (const auto& d : kLibraryShards[p]) {
        if (d.title == doc) return p;
      }
    }
    // An unknown title gets an index that no pack has, so the attribution check fails instead of
    // matching by chance.
    return SIZE_MAX;
  };
  size_t compared = 0;
  for (const std::string& q : kLibraryQuestions) {
    for (Ranking ranking : {Ranking::keyword, Ranking::best}) {
      SCOPED_TRACE(q + " / " + std::string(ranking_name(ranking)));
      // Five documents across the three packs contain "kestrel", so with k = 4 the library has to
      // cut its merged ranking where the single pack does.
      const auto expected = one.search(q, 4, ranking);
      const auto got = library.search(q, 4, ranking);
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(library_dump(got[i].passage), library_dump(expected[i]));
        EXPECT_EQ(got[i].pack, pack_of(got[i].passage.doc));
        ++compared;
      }
    }
  }
  // Two empty result lists would agree without testing anything; this makes sure that passages
  // really were compared.
  EXPECT_GT(compared, 20u);
  for (const std::string& phrase : kLibraryPhrases) {
    // "kestrel" occurs six times, four of them in pack a. Limits of 1 and 3 stop inside that pack,
    // while 8 runs through the three packs without being reached.
    for (int max_hits : {1, 3, 8}) {
      const auto expected = one.recall(phrase, max_hits);
      const auto got = library.recall(phrase, max_hits);
      ASSERT_EQ(got.size(), expected.size()) << phrase;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(vk::shard::to_json(got[i].hit), vk::shard::to_json(expected[i]));
        EXPECT_EQ(got[i].pack, pack_of(got[i].hit.doc));
      }
    }
  }
  // Library records wrap the pack's own record unchanged.
  const auto top = library.search("merlin", 1);
  ASSERT_EQ(top.size(), 1u);
  // The record holds only a pack index, here 2; the library is passed along to turn it into the
  // name "c-birds".
  EXPECT_EQ(vk::json::dump(to_json(top[0], library)),
            R"({"pack": "c-birds", "passage": )" + library_dump(top[0].passage) + "}");
  one.close();
}

TEST_F(Library, AOnePackLibraryAnswersExactlyAsItsRealm) {
  LocalLibrary library = LocalLibrary::open({packs[0]});
  LocalRealm realm = open_pack(packs[0]);
  for (const std::string& q : kLibraryQuestions) {
    const auto expected = realm.search(q, 5);
    const auto got = library.search(q, 5);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(library_dump(got[i].passage), library_dump(expected[i]));
  }
}

TEST_F(Library, LibrariesShareRealmsAndTheLastOneClosesThem) {
  std::optional<LocalLibrary> all = LocalLibrary::open(packs);
  const stdfs::path work = all->realm(1).dir();  // the deflated pack is extracted
  ASSERT_TRUE(stdfs::exists(work));
  // The library without its first pack, as a window makes it when one is removed.
  std::optional<LocalLibrary> rest(std::vector<LocalLibrary::Pack>(all->packs().begin() + 1, all->packs().end()));
  EXPECT_EQ(rest->pack_name(0), "b-birds");
  const auto hits = rest->recall("merlin", 5);
  ASSERT_FALSE(hits.empty());
  // A pack index belongs to the library that gave the answer: "merlin" is in pack 2 of `all` but
  // in pack 1 of `rest`.
  EXPECT_EQ(rest->pack_name(hits[0].pack), "c-birds");
  // Ends the last hold on pack a only; `rest` still shares the realms of b and c.
  all.reset();
  EXPECT_TRUE(stdfs::exists(work));  // still held by `rest`
  EXPECT_EQ(rest->search("owl hunts", 1).at(0).passage.doc, "Owl");
  rest.reset();
  EXPECT_FALSE(stdfs::exists(work));
  EXPECT_THROW(LocalLibrary({LocalLibrary::Pack{"empty", nullptr}}), vk::InvalidArgument);
}

TEST_F(Library, FoldersAndFailures) {
  // A directory listing comes in no specified order, so this expectation needs packs_in_folder to
  // sort its result.
  EXPECT_EQ(packs_in_folder(tmp.path()), (std::vector<stdfs::path>{packs[0], packs[1], packs[2], joined}));
  EXPECT_THROW(packs_in_folder(tmp.path() / "missing"), vk::FileError);
  const stdfs::path empty = tmp.path() / "empty";
  stdfs::create_directories(empty);
  vk::fs::write_file(empty / "notes.txt", "no packs");
  EXPECT_THROW(packs_in_folder(empty), vk::InvalidArgument);
  EXPECT_THROW(LocalLibrary::open({packs[0], tmp.path() / "missing.vkn"}), vk::FileError);
  // Only the .vkn ending is cut. Inner dots stay, and a different extension remains part of the
  // name.
  EXPECT_EQ(pack_display_name("/x/y/kernel.docs.vkn"), "kernel.docs");
  EXPECT_EQ(pack_display_name("/x/y/pack.zip"), "pack.zip");
}

}  // namespace
}  // namespace vk::realm
