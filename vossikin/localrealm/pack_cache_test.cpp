// The pack cache: a compressed pack extracted once, then mapped from the cache; entries
// keyed by the pack's identity, refilled when they do not match, and the least recently
// used removed beyond the bound.
#include "vk/realm/pack_cache.h"
#include "vk/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/realm/pack.h"
#include "vk/testing/common/scoped_env.h"
#include "vk/testing/realm/test_pack.h"

namespace vk::realm {
namespace {

namespace stdfs = std::filesystem;
using testing::manifest_text;
using testing::Method;
using testing::TestZip;
using vk::shard::TitledText;

// Each test gets its own cache root and temporary folder under tmp. The ScopedEnv members come
// first so that the plain setenv calls in SetUp change variables whose old values are already
// saved. The bound of 64 megabytes is far above what these small packs need, so nothing is evicted
// unless a test sets a lower one.
struct Cache : ::testing::Test {
  vk::fs::TempDir tmp{"vk_pack_cache_test_"};
  stdfs::path scratch = tmp.path() / "tmpdir";
  stdfs::path root = tmp.path() / "cache" / "veldmoran-kestrabel" / "packs";
  vk::test_support::ScopedEnv tmpdir{"TMPDIR", nullptr};
  vk::test_support::ScopedEnv xdg{"XDG_CACHE_HOME", nullptr};
  vk::test_support::ScopedEnv bound{vk::env::PACK_CACHE_MB, "64"};

  void SetUp() override {
    stdfs::create_directories(scratch);
    ::setenv("TMPDIR", scratch.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (tmp.path() / "cache").c_str(), 1);
  }

  // The word goes into both shards, so a search tells which version of a pack answered. The same
  // name gives the same path, which lets a test rewrite a pack.
  stdfs::path write_pack(const std::string& name, const std::string& word) {
    TestZip zip;
    zip.add("manifest.json", manifest_text({"s1", "s2"}, R"("name": ")" + name + "\""));
    zip.add_shard("s1", std::vector<TitledText>{{"First " + word, "the " + word + " flies over the field"}});
    zip.add_shard("s2", std::vector<TitledText>{{"Second", word + " and owl, " + word + " again"}});
    const stdfs::path pack = tmp.path() / (name + ".vkn");
    zip.write(pack);
    return pack;
  }

  // A root that does not exist yet gives an empty list. Folders left by an unfinished fill would
  // be listed as well, so a count of entries also shows that none remain.
  std::vector<stdfs::path> entries() const {
    std::vector<stdfs::path> out;
    std::error_code ec;
    for (stdfs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
  }
};

// Joins statistics, both kinds of search and recall, so equal strings mean equal answers from each
// of them.
std::string cached_answers_of(const LocalRealm& realm) {
  std::string out = vk::json::dump(to_json(realm.stats()));
  for (const Passage& p : realm.search("kestrel owl", 5)) out += vk::json::dump(to_json(p));
  for (const Passage& p : realm.best_passages("kestrel owl", 5)) out += vk::json::dump(to_json(p));
  for (const auto& hit : realm.recall("kestrel", 5)) out += vk::json::dump(vk::shard::to_json(hit));
  return out;
}

TEST_F(Cache, ACompressedPackIsExtractedOnceThenMappedFromTheCache) {
  const stdfs::path pack = write_pack("birds", "kestrel");
  // A named work directory passes the cache by, so the expected answers come from a plain
  // extraction.
  LocalRealm extracted = open_pack(pack, tmp.path() / "work");
  const std::string expected = cached_answers_of(extracted);
  extracted.close();

  LocalRealm first = open_pack(pack);
  // True although the pack is compressed: the arrays are mapped, only from the cache entry and not
  // from the pack.
  EXPECT_TRUE(first.in_place());
  EXPECT_TRUE(first.dir().empty());
  EXPECT_EQ(cached_answers_of(first), expected);
  // An ASSERT, as the next line takes the first element.
  ASSERT_EQ(entries().size(), 1u);
  const stdfs::path entry = entries()[0];
  EXPECT_EQ(entry.filename().string(), PackCache::key_of(pack));
  EXPECT_TRUE(stdfs::is_regular_file(entry / "s2" / "lexicon.bin"));
  struct stat before {};
  // The state of an array file is what tells reuse from a refill. The key file would not do,
  // because its time is set anew on each opening.
  ASSERT_EQ(::stat((entry / "s1" / "seq.bin").c_str(), &before), 0);

  LocalRealm second = open_pack(pack);  // served from the entry: nothing extracted again
  EXPECT_EQ(cached_answers_of(second), expected);
  struct stat after {};
  ASSERT_EQ(::stat((entry / "s1" / "seq.bin").c_str(), &after), 0);
  // A refill writes new files under another name and renames the folder, so the inode would
  // differ.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_TRUE(stdfs::is_empty(scratch)) << "the cache wrote to the temporary folder";
  first.close();
  second.close();
  EXPECT_TRUE(stdfs::exists(entry));  // closing a realm keeps the cache
}

TEST_F(Cache, AnEntryServesOnlyThePackItWasMadeFrom) {
  const stdfs::path pack = write_pack("birds", "kestrel");
  // Opened only to fill the cache; closing leaves the entry behind.
  open_pack(pack).close();
  const std::string old_key = PackCache::key_of(pack);

  // The pack rewritten with other words: another identity, another entry.
  write_pack("birds", "merlin");
  EXPECT_NE(PackCache::key_of(pack), old_key);
  LocalRealm realm = open_pack(pack);
  EXPECT_EQ(realm.search("merlin", 1).at(0).doc, "First merlin");
  // An answer here would mean that the entry of the older pack had been used.
  EXPECT_TRUE(realm.search("kestrel", 1).empty());
  // The old entry stays: a changed key does not remove it, only the bound does.
  EXPECT_EQ(entries().size(), 2u);

  // An entry whose key file does not name it is made anew.
  const stdfs::path entry = root / PackCache::key_of(pack);
  // Only the key is wrong by this check's rule; the array is spoiled as well, so a cache that
  // ignored the key file could not give the right answer. Three bytes are not even a whole word.
  vk::fs::write_file(entry / "key", "something else");
  vk::fs::write_file(entry / "s1" / "seq.bin", "bad");
  LocalRealm again = open_pack(pack);
  EXPECT_EQ(again.search("merlin", 1).at(0).doc, "First merlin");
  // The refill has put back a key file that names its entry.
  EXPECT_EQ(vk::fs::read_file(entry / "key"), PackCache::key_of(pack));
}

TEST_F(Cache, TheLeastRecentlyUsedEntriesGoBeyondTheBound) {
  const stdfs::path a = write_pack("a", "kestrel"), b = write_pack("b", "merlin"), c = write_pack("c", "hobby");
  // With the largest possible bound the total cannot exceed it, so a and b are both kept while the
  // test sets the scene.
  const PackCache unbounded(root, UINT64_MAX);
  ASSERT_TRUE(unbounded.open(a));
  ASSERT_TRUE(unbounded.open(b));
  // Room for about two entries; a is used again after b, so b is the oldest when c comes.
  uint64_t one = 0;
  // Measures an entry the way the cache does, by its regular files at all depths. The three packs
  // differ only in name and one word, so one entry stands for the size of each.
  for (const auto& f : stdfs::recursive_directory_iterator(root / PackCache::key_of(a))) {
    if (f.is_regular_file()) one += f.file_size();
  }
  // Keeps the times of use apart, so that the order does not hang on how finely the filesystem
  // records them.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(unbounded.open(a));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Two and a half entries: if one takes 1,000 bytes the bound is 2,500. The third brings the
  // total to about 3,000, and removing b brings it back to about 2,000, so a stays.
  const PackCache bounded(root, 2 * one + one / 2);
  ASSERT_TRUE(bounded.open(c));
  EXPECT_TRUE(stdfs::exists(root / PackCache::key_of(a)));
  EXPECT_FALSE(stdfs::exists(root / PackCache::key_of(b)));
  // The entry just filled is passed to the eviction as the one to keep.
  EXPECT_TRUE(stdfs::exists(root / PackCache::key_of(c)));
}

TEST_F(Cache, TheEnvironmentTurnsItOnAndAnUnwritableCacheFallsBackToExtraction) {
  {
    // A null value unsets the variable; the outer "64" is back when the block ends, as the checks
    // after the three blocks rely on.
    vk::test_support::ScopedEnv off(vk::env::PACK_CACHE_MB, nullptr);
    EXPECT_FALSE(PackCache::from_environment());
    const stdfs::path pack = write_pack("birds", "kestrel");
    LocalRealm realm = open_pack(pack);
    EXPECT_FALSE(realm.in_place());  // extracted, as without a cache
    realm.close();
  }
  {
    vk::test_support::ScopedEnv zero(vk::env::PACK_CACHE_MB, "0");
    EXPECT_FALSE(PackCache::from_environment());
  }
  {
    vk::test_support::ScopedEnv bad(vk::env::PACK_CACHE_MB, "lots");
    // The text is refused with an exception and not taken as 0, which would look the same as a
    // cache turned off.
    EXPECT_THROW(PackCache::from_environment(), vk::InvalidArgument);
  }
  ASSERT_TRUE(PackCache::from_environment());
  // The root follows XDG_CACHE_HOME from SetUp, with the two fixed folder names below it.
  EXPECT_EQ(PackCache::from_environment()->root(), root);

  // A cache folder that cannot be made (a file stands in its way).
  stdfs::create_directories(root.parent_path());
  // With a plain file at the root the folder cannot be created. PackCache::open turns that error
  // into an empty result, and open_pack goes on to extract.
  vk::fs::write_file(root, "in the way");
  const stdfs::path pack = write_pack("birds", "kestrel");
  LocalRealm realm = open_pack(pack);
  // The realm comes from the temporary folder, and the caller sees no error from the cache.
  EXPECT_FALSE(realm.in_place());
  EXPECT_EQ(realm.search("kestrel", 1).at(0).doc, "First kestrel");
  realm.close();
}

}  // namespace
}  // namespace vk::realm
