// Figures decoded from a pack: exact bytes and extension, hostile or missing ids,
// encrypted figures, a realm without pack path, and no temporary file left behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "vk/crypto.h"
#include "vk/fs.h"
#include "vk/realm/local_realm.h"
#include "vk/realm/pack.h"
#include "vk/testing/realm/test_pack.h"
#include "vk/tsk/encoder.h"
#include "vk/tsk/tskformat.h"

namespace vk::realm {
namespace {

namespace stdfs = std::filesystem;
using testing::manifest_text;
using testing::TestZip;

// The explicit lengths keep the zero bytes: built from a plain literal, the second part would end
// at its first byte and be empty.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR rest of an image", 24);
const std::string kJpeg = std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11) + std::string(300, '\x7f');
// Neither PNG nor JPEG, so it exercises the fallback to ".jpg".
const std::string kGif = "GIF89a tiny";

std::string tsk_of(const std::string& bytes, int language) {
  tsk::EncodeOptions options;
  options.language = language;
  return tsk::encode_tsk_bytes(bytes, "figure", options);
}

// An encrypted figure: get_figure has no passphrase, so the tiles never need unscrambling.
std::string encrypted_tsk_of(const std::string& bytes, int language) {
  // One codebook entry for each distinct byte value, with the value itself as tile id, so the
  // tiles spell out the image byte by byte.
  tsk::Codebook codebook;
  tsk::TileIds tiles;
  for (unsigned char c : bytes) {
    codebook[c] = std::string(1, static_cast<char>(c));
    tiles.push_back(c);
  }
  return tsk::tsk_bytes("figure.png", bytes.size(), vk::crypto::sha256(bytes), tiles.size(), 64, 0, codebook, tiles,
                        language, std::string(16, 's'));
}

// Gives each test a freshly written pack holding good, encrypted, damaged and oversized figures,
// opened as a realm, while TMPDIR points at an empty folder whose leftovers can be counted.
class TskFigures : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every temporary directory of the calls lands in a folder of this test alone.
    scratch_ = tmp_.path() / "tmpdir";
    stdfs::create_directories(scratch_);
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer from getenv. A variable that was not
    // set leaves the optional empty, so TearDown can tell unset from set to an empty string.
    if (old) saved_tmpdir_ = old;
    ::setenv("TMPDIR", scratch_.c_str(), 1);

    TestZip zip;
    zip.add("manifest.json", manifest_text({"s1"}, R"("figures": true)"));
    const std::vector<vk::shard::TitledText> docs = {{"Alpha", "kestrel text"}};
    zip.add_shard("s1", docs);
    // "tiny", "huge" and "claims" are in the pack but not in this list. Figures are looked up by
    // member name, so "tiny" still decodes.
    zip.add(
        "figures_manifest.json",
        R"({"figures": ["png1", "jpg1", "gif1", "lang1", "enc2", "enc1", "junk"], "articles": {"Alpha": ["png1"]}})");
    zip.add("figures/png1.tsk", tsk_of(kPng, 2));
    zip.add("figures/jpg1.tsk", tsk_of(kJpeg, 2));
    zip.add("figures/gif1.tsk", tsk_of(kGif, 2));
    zip.add("figures/lang1.tsk", tsk_of(kPng + kPng, 1));
    // Shorter than the eight-byte PNG signature, so the comparison fails and the extension is
    // ".jpg", although both bytes match its beginning.
    zip.add("figures/tiny.tsk", tsk_of("\x89P", 2));
    zip.add("figures/enc2.tsk", encrypted_tsk_of(kPng, tsk::LANG_2E));
    zip.add("figures/enc1.tsk", encrypted_tsk_of(kPng, tsk::LANG_1E));
    zip.add("figures/junk.tsk", "not a tile-symbol file");
    // Figures past the decoded-size bound: 1,100 tiles of one 64 KiB entry (70 MB of
    // image), and a few tiles that claim a terabyte. Neither is decoded.
    const std::string entry(65535, 'f');
    // The declared size agrees with the tiles here: 1,100 times 65,535 is 72,088,500 bytes.
    zip.add("figures/huge.tsk", tsk::tsk_bytes("huge.png", 1100ull * entry.size(), {}, 1100, 64, 16, {{300, entry}},
                                               tsk::TileIds(1100, 300), tsk::LANG_1));
    // Here the size is only a claim: the single tile stands for the 32 bytes of kPng.
    zip.add("figures/claims.tsk",
            tsk::tsk_bytes("claims.png", 1ull << 40, {}, 1, 64, 16, {{300, kPng}}, tsk::TileIds(1, 300), tsk::LANG_1));
    // Members that hostile ids would reach if they were not refused before any lookup.
    zip.add("figures/../secret.tsk", tsk_of(kPng, 2));
    zip.add("figures/a/b.tsk", tsk_of(kPng, 2));
    zip.add("figures/c:png1.tsk", tsk_of(kPng, 2));
    zip.write(pack_);
    realm_.emplace(open_pack(pack_, tmp_.path() / "work"));
  }

  // The environment belongs to the whole process, so without this later tests would inherit a path
  // that goes away with tmp_.
  void TearDown() override {
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Counts direct entries only: a temporary folder left behind counts as one, whatever it holds.
  size_t left_in_tmpdir() const {
    return static_cast<size_t>(std::distance(stdfs::directory_iterator(scratch_), stdfs::directory_iterator()));
  }

  // Declared first because pack_ is initialised from it, and so destroyed last, after the realm
  // opened from files inside it.
  vk::fs::TempDir tmp_{"vk_figure_test_"};
  stdfs::path scratch_;
  std::optional<std::string> saved_tmpdir_;
  stdfs::path pack_ = tmp_.path() / "figs.vkn";
  std::optional<LocalRealm> realm_;
};

TEST_F(TskFigures, ExactBytesAndExtension) {
  struct Case {
    std::string id, bytes, extension;
  } cases[] = {
      {"png1", kPng, ".png"},         {"jpg1", kJpeg, ".jpg"},   {"gif1", kGif, ".jpg"},
      {"lang1", kPng + kPng, ".png"}, {"tiny", "\x89P", ".jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto figure = realm_->get_figure(c.id);
    // Stops the test here on a missing figure, since the next checks dereference it.
    ASSERT_TRUE(figure.has_value());
    EXPECT_EQ(figure->first, c.bytes);
    EXPECT_EQ(figure->second, c.extension);
    EXPECT_EQ(left_in_tmpdir(), 0u);
  }
}

// Covers a missing member, encryption without a passphrase, bytes that do not parse and sizes past
// the limit. Counting after each id ties a leftover to the figure that caused it.
TEST_F(TskFigures, FailuresGiveNothingAndLeaveNothing) {
  for (const char* id : {"absent", "enc2", "enc1", "junk", "huge", "claims"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(realm_->get_figure(id).has_value());
    EXPECT_EQ(left_in_tmpdir(), 0u);
  }
}

TEST_F(TskFigures, HostileIdsTouchNoFile) {
  // A directory's write time changes when an entry is added or removed directly in it, even if
  // nothing remains. Leftovers one level down, in scratch_, are counted separately.
  const auto before = stdfs::last_write_time(tmp_.path());
  // The length 6 keeps the zero byte inside the id; cut off there, it would read "png1" and name a
  // real figure.
  const std::vector<std::string> hostile = {
      "", ".", "..", "../secret", "a/b", "a\\b", "c:png1", std::string("png1\0x", 6), "../figures/png1", "/etc/passwd"};
  for (const std::string& id : hostile) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(realm_->get_figure(id).has_value());
  }
  EXPECT_EQ(left_in_tmpdir(), 0u);
  EXPECT_EQ(stdfs::last_write_time(tmp_.path()), before);
}

TEST_F(TskFigures, RealmWithoutPackPathHasNoFigures) {
  // Same manifest and figure list as the working realm, so only the absent pack path can explain
  // the empty result.
  LocalRealm bare(tmp_.path() / "work", realm_->manifest(), std::nullopt, realm_->figures_manifest());
  EXPECT_FALSE(bare.get_figure("png1").has_value());
  EXPECT_EQ(left_in_tmpdir(), 0u);
}

TEST_F(TskFigures, InMemoryDecodingGivesTheSameFiguresWithoutFilesOrOutput) {
  const auto before = stdfs::last_write_time(tmp_.path());
  for (const char* id :
       {"png1", "jpg1", "gif1", "lang1", "tiny", "absent", "enc2", "enc1", "junk", "../secret", "a/b"}) {
    SCOPED_TRACE(id);
    // Runs before the capture starts, because get_figure sends its report to std::cout and would
    // spoil the check for silence.
    const auto expected = realm_->get_figure(id);
    ::testing::internal::CaptureStdout();
    const auto in_memory = realm_->get_figure_in_memory(id);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // Compares whole optionals, so ids that yield nothing must do so both ways, and the others
    // must agree in bytes and extension.
    EXPECT_EQ(in_memory, expected);
  }
  EXPECT_EQ(left_in_tmpdir(), 0u);
  EXPECT_EQ(stdfs::last_write_time(tmp_.path()), before);
  LocalRealm bare(tmp_.path() / "work", realm_->manifest(), std::nullopt, realm_->figures_manifest());
  EXPECT_FALSE(bare.get_figure_in_memory("png1").has_value());
}

TEST_F(TskFigures, ConcurrentCallsEachGetTheirFigure) {
  std::vector<std::thread> workers;
  // Sized before the threads start and made of int: each thread writes its own element without a
  // data race, which the packed bits of std::vector<bool> would not allow.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, as the loop changes it while threads run. Odd threads ask for the
    // PNG and even ones for the JPEG, so a mix-up between calls shows as wrong bytes.
    workers.emplace_back([&, t] {
      auto f = realm_->get_figure(t % 2 ? "png1" : "jpg1");
      ok[t] = f && f->first == (t % 2 ? kPng : kJpeg);
    });
  }
  // Joining first makes the results visible here and ensures that every call has finished before
  // leftovers are counted.
  for (auto& w : workers) w.join();
  EXPECT_EQ(ok, std::vector<int>(8, 1));
  EXPECT_EQ(left_in_tmpdir(), 0u);
}

}  // namespace
}  // namespace vk::realm
