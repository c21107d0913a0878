// Packs of the mapped layout: opened in place without writing anything, the same answers
// as the same pack extracted, the fall-back to extraction for every other layout, and a
// pack file cut or rewritten while open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/realm/pack.h"
#include "vk/realm/zip_layout.h"
#include "vk/shard/lexicon.h"
#include "vk/shard/shard_writer.h"
#include "vk/testing/realm/test_pack.h"

#include <zlib.h>
#include <cstring>

namespace vk::realm {
namespace {

namespace stdfs = std::filesystem;
using testing::manifest_text;
using testing::Method;
using testing::TestZip;
using vk::shard::TitledText;

// Numbers run 0 to 6 over and over, and each fifth word closes a sentence and a line: "field"
// gives "field0 field1 field2 field3 field4.", then "field5 field6 field0 field1 field2.". The
// phrase "field3 field4" therefore occurs inside a sentence, and "field3" is a word the queries
// below can find.
std::string repeated_words(const std::string& stem, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += stem + std::to_string(i % 7) + (i % 5 == 4 ? ".\n" : " ");
  return out;
}

// "kestrel" stands in all three shards, so an answer about it has to be gathered across shards.
// The documents number 2 + 2 + 1 = 5, the "papers" figure that write_pack puts in the manifest.
const std::vector<TitledText> kMappedFirst = {
    {"Kestrel habits", "The kestrel hovers over fields. " + repeated_words("field", 300)},
    {"Owl nights", "Owls hunt at night; a kestrel hunts by day. " + repeated_words("night", 40)}};
const std::vector<TitledText> kMappedSecond = {
    {"Falcon speed", "The falcon dives faster than the kestrel hovers."},
    {"Hovering birds", repeated_words("hover", 900) + " kestrel hovers again"}};
// A shard of one document with one word, to cover arrays that are next to empty.
const std::vector<TitledText> kMappedThird = {{"Kestrel", "kestrel"}};

// TMPDIR points at a folder inside tmp while a test runs, so whatever an opening extracts without
// a named work directory shows up in scratch. tmp is declared first because pack and scratch are
// initialised from its path.
struct MappedPack : ::testing::Test {
  vk::fs::TempDir tmp{"vk_mapped_pack_test_"};
  stdfs::path pack = tmp.path() / "birds.vkn";
  stdfs::path scratch = tmp.path() / "tmpdir";

  void SetUp() override {
    stdfs::create_directories(scratch);
    const char* old = std::getenv("TMPDIR");
    // An unset variable is kept as nullopt, distinct from one set to the empty string, so that
    // TearDown can unset it again instead of leaving it empty.
    saved_tmpdir = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", scratch.c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir)
      ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  std::optional<std::string> saved_tmpdir;

  // Three shards; each shard's members written with its own method.
  void write_pack(Method first, Method second, Method third) {
    // Each call writes the same path again, so one test can go through several layouts. The ids s1
    // to s3 in the manifest must match the names given to add_shard.
    TestZip zip;
    zip.add("manifest.json", manifest_text({"s1", "s2", "s3"}, R"("realm": "birds", "name": "Birds", "papers": 5)"));
    zip.add_shard("s1", kMappedFirst, first);
    zip.add_shard("s2", kMappedSecond, second);
    zip.add_shard("s3", kMappedThird, third);
    zip.write(pack);
  }

  // Holds after an extracting open only once that realm is closed, since close() is what removes
  // its folder.
  bool scratch_is_empty() const { return stdfs::is_empty(scratch); }
};

// Everything a realm answers, as text, to compare two realms by.
std::string mapped_answers_of(const LocalRealm& realm) {
  // The prefixes k, b and r mark which call a line came from. They keep a passage from one call
  // from matching another's, and let a test check that a kind of answer was present at all.
  std::string out = vk::json::dump(to_json(realm.stats()));
  // The third query takes words from the repeated text of two shards: "field3" and "night2" from
  // the first, "hover1" from the second.
  for (const char* q : {"kestrel hovers", "How fast does the falcon dive?", "field3 night2 hover1", "Owls"}) {
    for (const Passage& p : realm.search(q, 5)) out += "\nk " + vk::json::dump(to_json(p));
    for (const Passage& p : realm.best_passages(q, 5)) out += "\nb " + vk::json::dump(to_json(p));
  }
  // Three single words and one phrase of two neighbouring words, which depends on word order as
  // well as on the words.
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
  // The answers are taken while the pack is mapped and compared only after it is closed, so the
  // two realms are not open together.
  const std::string in_place = mapped_answers_of(mapped);
  // Checked before close(), which could otherwise have cleaned up a folder made during the
  // opening.
  EXPECT_TRUE(scratch_is_empty()) << "opening or searching in place wrote to the temporary folder";
  mapped.close();

  const stdfs::path work = tmp.path() / "work";
  LocalRealm extracted = open_pack(pack, work);  // a named work directory always extracts
  EXPECT_FALSE(extracted.in_place());
  // Extraction puts a shard directly under the work directory, without the "shards/" prefix its
  // members have in the archive.
  EXPECT_TRUE(stdfs::is_regular_file(work / "s2" / "pos.bin"));
  EXPECT_EQ(in_place, mapped_answers_of(extracted));
  EXPECT_NE(in_place.find("\nr "), std::string::npos);  // the comparison covered hits
  extracted.close();
}

// The last two cases have a single unsuitable shard each: one is enough for the whole pack to be
// extracted, as the in-place reading needs the arrays of all shards.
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
      // One array off its boundary is enough to rule out mapping, hence the "or" over the three.
      // s3 is the shard to look at, being stored without alignment in both cases that reach this
      // block.
      bool off = false;
      for (const char* f : {"seq.bin", "pos.bin", "offs.bin"})
        off |= !places.at(std::string("shards/s3/") + f).readable_in_place();
      ASSERT_TRUE(off);
    }
    EXPECT_EQ(pack_layout(pack), PackLayout::compressed);
    // An unsuitable layout is an empty result, not an exception; that is what lets open_pack go on
    // to extraction.
    EXPECT_FALSE(open_pack_in_place(pack).has_value());
    LocalRealm realm = open_pack(pack);
    EXPECT_FALSE(realm.in_place());
    EXPECT_TRUE(stdfs::is_regular_file(realm.dir() / "s1" / "seq.bin"));
    EXPECT_EQ(realm.search("kestrel", 1).at(0).doc, "Kestrel habits");
    realm.close();
    // Closing removes the extracted files, which also gives the next case an empty folder to start
    // from.
    EXPECT_TRUE(scratch_is_empty());
  }
}

// Only FileError is turned into text; an exception of another type escapes and fails the test, so
// callers check the type as well as the message. "(no error)" holds none of the texts they look
// for, so an operation that succeeds fails their check too.
std::string mapped_error_of(const std::function<void()>& f) {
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
  // truncate() keeps the inode, so the realm's mapping now reaches past the end of its file.
  // Touching a page wholly beyond that end raises SIGBUS, which would end the process if it were
  // not turned into an error.
  ASSERT_EQ(::truncate(pack.c_str(), static_cast<off_t>(stdfs::file_size(pack) / 3)), 0);

  // All three run on the same realm, so the later ones also show that a failure leaves it able to
  // report the next.
  for (const auto& operation : std::vector<std::function<void()>>{[&] { realm.search("kestrel hovers"); },
                                                                  [&] { realm.best_passages("kestrel hovers"); },
                                                                  [&] { realm.recall("hovers"); }}) {
    const std::string error = mapped_error_of(operation);
    EXPECT_NE(error.find("birds.vkn"), std::string::npos) << error;
    EXPECT_NE(error.find("changed on disk after it was opened (truncated)"), std::string::npos) << error;
  }
  // A fresh opening of the damaged file fails with the archive reader's error.
  EXPECT_THROW(open_pack(pack), vk::Error);
}

TEST_F(MappedPack, APackRewrittenInPlaceFailsButOneReplacedByRenameKeepsAnswering) {
  write_pack(Method::StoredAligned, Method::StoredAligned, Method::StoredAligned);
  // Kept in memory because the first block leaves a deflated pack at this path, and the second
  // needs the aligned bytes back.
  const std::string original = vk::fs::read_file(pack);
  {
    // Replaced by a rename (as the test writer itself does): the realm keeps reading the
    // file it opened, which is intact.
    LocalRealm realm = open_pack(pack);
    const auto before = realm.search("kestrel hovers");
    write_pack(Method::Deflate, Method::Deflate, Method::Deflate);
    // at(0) throws on an empty result, so two empty answers cannot pass as equal.
    EXPECT_EQ(vk::json::dump(to_json(realm.search("kestrel hovers").at(0))), vk::json::dump(to_json(before.at(0))));
  }
  {
    // Written over in place (the same inode cut and filled again): fails.
    std::ofstream(pack, std::ios::binary) << original;
    LocalRealm realm = open_pack(pack);
    // The rewrite below proves something only if this realm reads from the mapping; an extracted
    // one would not notice it.
    ASSERT_TRUE(realm.in_place());
    // The temporary stream is destroyed at the end of the statement, so the bytes have reached the
    // file before recall runs. The new file is half the old one plus four bytes, different in both
    // size and content.
    std::ofstream(pack, std::ios::binary | std::ios::trunc) << original.substr(0, original.size() / 2) << "tail";
    EXPECT_NE(mapped_error_of([&] { realm.recall("kestrel"); }).find("changed on disk"), std::string::npos);
  }
}

TEST_F(MappedPack, ALexiconIsUsedOnlyBesideTheMetaJsonItWasMadeFrom) {
  // s1's arrays in place with a lexicon made from s2's meta.json: a stale lexicon.
  vk::fs::TempDir shards("vk_mapped_shards_");
  vk::shard::write_shard(shards.path() / "s1", kMappedFirst);
  vk::shard::write_shard(shards.path() / "s2", kMappedSecond);
  TestZip zip;
  zip.add("manifest.json", manifest_text({"s1"}));
  for (const char* f : {"seq.bin", "pos.bin", "offs.bin"}) {
    zip.add(std::string("shards/s1/") + f, vk::fs::read_file(shards.path() / "s1" / f), Method::StoredAligned);
  }
  zip.add("shards/s1/meta.json", vk::fs::read_file(shards.path() / "s1" / "meta.json"));
  // Aligned and well formed, so its place in the archive does not rule it out; only the comparison
  // with the checksum and size of s1's meta.json can.
  zip.add("shards/s1/lexicon.bin", vk::shard::lexicon_for_meta(vk::fs::read_file(shards.path() / "s2" / "meta.json")),
          Method::StoredAligned);
  zip.write(pack);
  LocalRealm realm = open_pack(pack);
  ASSERT_TRUE(realm.in_place());
  // The lexicon from s2 would give "Falcon speed" here, the first title of kMappedSecond.
  EXPECT_EQ(realm.shards()[0].docs().at(0).label, "Kestrel habits");  // from meta.json, not the lexicon
  EXPECT_EQ(realm.search("kestrel", 5).at(0).doc, "Kestrel habits");
}

// Bytes 8-byte aligned, as a mapping gives them.
struct AlignedBytes {
  // The length is rounded up to whole 8-byte words: 13 bytes take (13 + 7) / 8 = 2 words, and
  // view() still shows 13. A plain std::string does not promise the alignment that reading its
  // bytes as uint32_t needs.
  explicit AlignedBytes(const std::string& bytes) : words((bytes.size() + 7) / 8) {
    std::memcpy(words.data(), bytes.data(), bytes.size());
    size = bytes.size();
  }
  std::string_view view() const { return {reinterpret_cast<const char*>(words.data()), size}; }
  std::vector<uint64_t> words;
  size_t size;
};

// Two decoders over one shard are compared: parsed reads the shard's folder, read is given the
// same arrays and a lexicon in memory. Then the lexicon is damaged in three ways, with the arrays
// left whole.
TEST(Lexicon, ReadInPlaceItAnswersAsMetaJsonAndADamagedOneFailsWithAnError) {
  vk::fs::TempDir dir("vk_lexicon_test_");
  vk::shard::write_shard(dir.path(), kMappedFirst);
  const vk::shard::ShardDecoder parsed(dir.path());
  const std::string meta = vk::fs::read_file(dir.path() / "meta.json");
  const std::string lexicon = vk::shard::lexicon_for_meta(meta);
  const std::string seq = vk::fs::read_file(dir.path() / "seq.bin"), pos = vk::fs::read_file(dir.path() / "pos.bin"),
                    offs = vk::fs::read_file(dir.path() / "offs.bin");
  // These own the array bytes. No keeper is set on the shards below, so the three must outlive
  // each decoder made from them.
  const AlignedBytes s(seq), p(pos), o(offs);
  // Only the lexicon differs from call to call, so a failure further down comes from it and not
  // from the arrays.
  auto in_place = [&](std::string_view lex) {
    vk::shard::ShardInPlace shard;
    shard.name = "lexicon-test";
    shard.seq = {reinterpret_cast<const uint32_t*>(s.view().data()), seq.size() / 4};
    shard.pos = {reinterpret_cast<const uint32_t*>(p.view().data()), pos.size() / 4};
    shard.offs = {reinterpret_cast<const uint32_t*>(o.view().data()), offs.size() / 4};
    shard.lexicon = lex;
    return vk::shard::ShardDecoder(shard);
  };
  const AlignedBytes good(lexicon);
  const vk::shard::ShardDecoder read = in_place(good.view());
  // An ASSERT, because the loop below indexes both vocabularies by the same ids.
  ASSERT_EQ(read.vocab().size(), parsed.vocab().size());
  for (size_t id = 0; id < parsed.vocab().size(); ++id) {
    EXPECT_EQ(read.vocab()[id], parsed.vocab()[id]);
    // Checks word to id, where the line above checks id to word.
    EXPECT_EQ(read.lookup(parsed.vocab()[id]), parsed.lookup(parsed.vocab()[id]));
  }
  EXPECT_EQ(read.lookup("absent"), std::nullopt);
  EXPECT_EQ(read.ident().size(), parsed.ident().size());
  EXPECT_EQ(read.papers(), parsed.papers());
  ASSERT_EQ(read.docs().size(), parsed.docs().size());
  EXPECT_EQ(read.docs()[1].label, "Owl nights");
  EXPECT_EQ(read.decode(0, read.total()), parsed.decode(0, parsed.total()));
  // The CRC-32 from zlib is the checksum a zip archive records for its members, so the opening
  // code can make this comparison from the archive's directory without reading meta.json.
  EXPECT_TRUE(vk::shard::lexicon_describes(
      lexicon,
      static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(meta.data()), static_cast<uInt>(meta.size()))),
      meta.size()));
  // The size is right and the checksum is not: both have to agree.
  EXPECT_FALSE(vk::shard::lexicon_describes(lexicon, 0, meta.size()));

  // Cut short, or a string end past the text: errors, never a read outside the bytes.
  const AlignedBytes cut(lexicon.substr(0, lexicon.size() - 8));
  // The missing end is noticed when the decoder is built, before a lookup could run past it.
  // Cutting 8 bytes leaves the remainder by 8 as it was, so the length itself gives the damage
  // away.
  EXPECT_THROW(in_place(cut.view()), vk::shard::ShardFormatError);
  std::string bent = lexicon;
  const uint32_t far = 0x7fffffff;
  // The 4-byte string ends start at byte 80. Entry 2, at 80 + 8 = 88, closes symbol 1, and entry 1
  // opens it.
  std::memcpy(bent.data() + 80 + 4 * 2, &far, 4);  // the end of symbol 1
  const AlignedBytes damaged(bent);
  // Building succeeds with this damage; the bad end is met when symbol 1 is used, as the two
  // checks below show.
  const vk::shard::ShardDecoder broken = in_place(damaged.view());
  EXPECT_THROW(broken.translate(1), vk::shard::ShardFormatError);
  EXPECT_THROW(broken.decode(0, broken.total()), vk::shard::ShardFormatError);
  // A table whose every slot is taken still ends its probes.
  std::string full = lexicon;
  uint64_t slot_count = 0, text = 0;
  std::memcpy(&slot_count, lexicon.data() + 48, 8);
  std::memcpy(&text, lexicon.data() + 64, 8);
  const size_t symbols = parsed.vocab().size();
  // The slots follow the string ends and the text, each padded to 8 bytes. With 10 symbols and 61
  // bytes of text: 80 + 48 + 64 = 192.
  const size_t table = 80 + (4 * (symbols + 1) + 7) / 8 * 8 + (text + 7) / 8 * 8;
  for (size_t i = 0; i < slot_count; ++i) {
    const uint32_t slot[2] = {0x12345678, 0};
    std::memcpy(full.data() + table + 8 * i, slot, 8);
  }
  const AlignedBytes crowded(full);
  // "kestrel" is a word of this shard, but its slot has been overwritten and there is no free slot
  // to stop at, so the lookup must end by itself and find nothing.
  EXPECT_EQ(in_place(crowded.view()).lookup("kestrel"), std::nullopt);
}

}  // namespace
}  // namespace vk::realm
