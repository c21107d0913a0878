// Packs of the mapped layout: opened in place without writing anything, the same answers
// as the same pack extracted, the fall-back to extraction for every other layout, and a
// pack file cut or rewritten while open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "test_pack.h"
#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/realm/pack.h"
#include "vk/realm/zip_layout.h"

namespace vk::realm {
namespace {

namespace stdfs = std::filesystem;
using testing::Method;
using testing::TestZip;
using testing::manifest_text;
using vk::shard::TitledText;

std::string words(const std::string& stem, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += stem + std::to_string(i % 7) + (i % 5 == 4 ? ".\n" : " ");
  return out;
}

const std::vector<TitledText> kFirst = {{"Kestrel habits", "The kestrel hovers over fields. " + words("field", 300)},
                                        {"Owl nights", "Owls hunt at night; a kestrel hunts by day. " + words("night", 40)}};
const std::vector<TitledText> kSecond = {{"Falcon speed", "The falcon dives faster than the kestrel hovers."},
                                         {"Hovering birds", words("hover", 900) + " kestrel hovers again"}};
const std::vector<TitledText> kThird = {{"Kestrel", "kestrel"}};

struct MappedPack : ::testing::Test {
  vk::fs::TempDir tmp{"vk_mapped_pack_test_"};
  stdfs::path pack = tmp.path() / "birds.vkn";
  stdfs::path scratch = tmp.path() / "tmpdir";

  void SetUp() override {
    stdfs::create_directories(scratch);
    const char* old = std::getenv("TMPDIR");
    saved_tmpdir = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", scratch.c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir) ::setenv("TMPDIR", saved_tmpdir->c_str(), 1); else ::unsetenv("TMPDIR");
  }
  std::optional<std::string> saved_tmpdir;

  // Three shards; each shard's members written with its own method.
  void write_pack(Method first, Method second, Method third) {
    TestZip zip;
    zip.add("manifest.json", manifest_text({"s1", "s2", "s3"}, R"("realm": "birds", "name": "Birds", "papers": 5)"));
    zip.add_shard("s1", kFirst, first);
    zip.add_shard("s2", kSecond, second);
    zip.add_shard("s3", kThird, third);
    zip.write(pack);
  }

  bool scratch_is_empty() const { return stdfs::is_empty(scratch); }
};

// Everything a realm answers, as text, to compare two realms by.
std::string answers_of(const LocalRealm& realm) {
  std::string out = vk::json::dump(to_json(realm.stats()));
  for (const char* q : {"kestrel hovers", "How fast does the falcon dive?", "field3 night2 hover1", "Owls"}) {
    for (const Passage& p : realm.search(q, 5)) out += "\nk " + vk::json::dump(to_json(p));
    for (const Passage& p : realm.best_passages(q, 5)) out += "\nb " + vk::json::dump(to_json(p));
  }
  for (const char* phrase : {"kestrel", "hovers", "field3 field4", "night"}) {
    for (const auto& hit : realm.recall(phrase, 7)) out += "\nr " + vk::json::dump(vk::shard::to_json(hit));
  }
  return out;
}

TEST_F(MappedPack, OpensInPlaceWritingNothingAndAnswersAsTheExtractedPack) {
  write_pack(Method::StoredAligned, Method::StoredAligned, Method::StoredAligned);
  EXPECT_EQ(pack_layout(pack), PackLayout::mapped);

  LocalRealm mapped = open_pack(pack);
  EXPECT_TRUE(mapped.in_place());
  EXPECT_TRUE(mapped.dir().empty());
  const std::string in_place = answers_of(mapped);
  EXPECT_TRUE(scratch_is_empty()) << "opening or searching in place wrote to the temporary folder";
  mapped.close();

  const stdfs::path work = tmp.path() / "work";
  LocalRealm extracted = open_pack(pack, work);  // a named work directory always extracts
  EXPECT_FALSE(extracted.in_place());
  EXPECT_TRUE(stdfs::is_regular_file(work / "s2" / "pos.bin"));
  EXPECT_EQ(in_place, answers_of(extracted));
  EXPECT_NE(in_place.find("\nr "), std::string::npos);  // the comparison covered hits
  extracted.close();
}

TEST_F(MappedPack, EveryOtherLayoutIsExtractedAsBefore) {
  struct Case {
    const char* what;
    Method first, second, third;
  };
  for (const Case& c : {Case{"deflated", Method::Deflate, Method::Deflate, Method::Deflate},
                        Case{"stored, not aligned", Method::Stored, Method::Stored, Method::Stored},
                        Case{"one shard deflated", Method::StoredAligned, Method::Deflate, Method::StoredAligned},
                        Case{"one shard not aligned", Method::StoredAligned, Method::StoredAligned, Method::Stored}}) {
    SCOPED_TRACE(c.what);
    write_pack(c.first, c.second, c.third);
    if (c.third == Method::Stored) {
      // Make sure the stored members really are off the alignment (not by luck on it).
      const auto places = read_zip_places(vk::fs::read_file(pack), pack.string());
      bool off = false;
      for (const char* f : {"seq.bin", "pos.bin", "offs.bin"}) off |= !places.at(std::string("shards/s3/") + f).readable_in_place();
      ASSERT_TRUE(off);
    }
    EXPECT_EQ(pack_layout(pack), PackLayout::compressed);
    EXPECT_FALSE(open_pack_in_place(pack).has_value());
    LocalRealm realm = open_pack(pack);
    EXPECT_FALSE(realm.in_place());
    EXPECT_TRUE(stdfs::is_regular_file(realm.dir() / "s1" / "seq.bin"));
    EXPECT_EQ(realm.search("kestrel", 1).at(0).doc, "Kestrel habits");
    realm.close();
    EXPECT_TRUE(scratch_is_empty());
  }
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const vk::FileError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_F(MappedPack, APackCutWhileOpenFailsTheNextOperationAndTheProcessGoesOn) {
  write_pack(Method::StoredAligned, Method::StoredAligned, Method::StoredAligned);
  LocalRealm realm = open_pack(pack);
  ASSERT_TRUE(realm.in_place());
  ASSERT_FALSE(realm.search("kestrel").empty());
  ASSERT_EQ(::truncate(pack.c_str(), static_cast<off_t>(stdfs::file_size(pack) / 3)), 0);

  for (const auto& operation : std::vector<std::function<void()>>{
           [&] { realm.search("kestrel hovers"); }, [&] { realm.best_passages("kestrel hovers"); },
           [&] { realm.recall("hovers"); }}) {
    const std::string error = error_of(operation);
    EXPECT_NE(error.find("birds.vkn"), std::string::npos) << error;
    EXPECT_NE(error.find("changed on disk after it was opened (truncated)"), std::string::npos) << error;
  }
  // A fresh opening of the damaged file fails with the archive reader's error.
  EXPECT_THROW(open_pack(pack), vk::Error);
}

TEST_F(MappedPack, APackRewrittenInPlaceFailsButOneReplacedByRenameKeepsAnswering) {
  write_pack(Method::StoredAligned, Method::StoredAligned, Method::StoredAligned);
  const std::string original = vk::fs::read_file(pack);
  {
    // Replaced by a rename (as the test writer itself does): the realm keeps reading the
    // file it opened, which is intact.
    LocalRealm realm = open_pack(pack);
    const auto before = realm.search("kestrel hovers");
    write_pack(Method::Deflate, Method::Deflate, Method::Deflate);
    EXPECT_EQ(vk::json::dump(to_json(realm.search("kestrel hovers").at(0))), vk::json::dump(to_json(before.at(0))));
  }
  {
    // Written over in place (the same inode cut and filled again): fails.
    std::ofstream(pack, std::ios::binary) << original;
    LocalRealm realm = open_pack(pack);
    ASSERT_TRUE(realm.in_place());
    std::ofstream(pack, std::ios::binary | std::ios::trunc) << original.substr(0, original.size() / 2) << "tail";
    EXPECT_NE(error_of([&] { realm.recall("kestrel"); }).find("changed on disk"), std::string::npos);
  }
}

}  // namespace
}  // namespace vk::realm
