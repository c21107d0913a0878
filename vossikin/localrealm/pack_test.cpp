// Pack archives written by the test-only ZIP writer: extraction, shard order, the figures
// flag, hostile shard ids, damaged archives, manifest encodings and ZIP64.
#include "vk/realm/pack.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/realm/lines.h"
#include "vk/realm/zip_archive.h"
#include "vk/testing/realm/test_pack.h"

namespace vk::realm {
namespace {

namespace stdfs = std::filesystem;
using testing::manifest_text;
using testing::Method;
using testing::TestZip;
using vk::json::Json;
using vk::shard::TitledText;

// The word kestrel occurs once in each of these three documents, so tests expect three hits from
// both shards and two when only kFirst is packed.
const std::vector<TitledText> kFirst = {{"Alpha", "the kestrel flies"}, {"Beta", "a kestrel rests"}};
const std::vector<TitledText> kSecond = {{"Gamma", "kestrel and owl"}};

// Each test gets its own temporary directory. The archive lies beside the private TMPDIR folder
// and not inside it, so it never counts as something an opening left behind.
struct PackFixture : ::testing::Test {
  vk::fs::TempDir tmp{"vk_pack_test_"};
  stdfs::path pack = tmp.path() / "test.vkn";

  // Runs `body` with TMPDIR pointing at an empty private directory and returns what
  // the directory holds afterwards.
  template <class Body>
  std::vector<stdfs::path> in_private_tmpdir(Body&& body) {
    // The path is the same on each call within a test, so entries left by one call would show up
    // again in the next one's result.
    const stdfs::path scratch = tmp.path() / "tmpdir";
    stdfs::create_directories(scratch);
    const char* old = std::getenv("TMPDIR");
    // A later setenv may overwrite the string getenv returned, so the value is copied first.
    // Afterwards the pointer serves only to tell an unset variable from an empty one.
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", scratch.c_str(), 1);
    // TMPDIR is put back after a normal return, so a body that expects an error catches it itself,
    // with error_of or EXPECT_THROW.
    body();
    if (old)
      ::setenv("TMPDIR", saved.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    // Only the top level is listed: a work directory left behind counts as one entry, whatever it
    // holds.
    std::vector<stdfs::path> left;
    for (const auto& e : stdfs::directory_iterator(scratch)) left.push_back(e.path());
    return left;
  }

  // `extra` is raw JSON text, spliced in after the shard list by manifest_text; `method` applies
  // to the manifest as well as to the shards.
  void write_two_shard_pack(const std::string& extra = "", Method method = Method::Deflate) {
    TestZip zip;
    zip.add("manifest.json", manifest_text({"s1", "s2"}, extra), method);
    zip.add_shard("s1", kFirst, method);
    zip.add_shard("s2", kSecond, method);
    zip.write(pack);
  }

  // Only vk::Error is caught, so an exception of another type escapes and fails the test. If
  // nothing is thrown, the failure is recorded and the empty result lets the caller's own search
  // for a message part fail too.
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const vk::Error& e) {
      return e.what();
    }
    ADD_FAILURE() << "no error";
    return {};
  }
};

TEST_F(PackFixture, ExtractsEveryShardAndSearchesThemInManifestOrder) {
  // Both ways of storing members have to give the same files and the same answers.
  for (Method method : {Method::Stored, Method::Deflate}) {
    write_two_shard_pack(R"("realm": "birds", "papers": 3)", method);
    const stdfs::path work = tmp.path() / "work";
    LocalRealm realm = open_pack(pack, work);
    for (const char* id : {"s1", "s2"}) {
      for (const char* file : SHARD_FILES) EXPECT_TRUE(stdfs::is_regular_file(work / id / file)) << id << file;
    }
    EXPECT_EQ(realm.dir(), work);
    EXPECT_EQ(realm.pack_path(), pack);
    // One question word gives each document the same score, so the order shows the tie rule: the
    // documents of s1 first, then Gamma from s2.
    auto passages = realm.search("kestrel");
    ASSERT_EQ(passages.size(), 3u);
    EXPECT_EQ(passages[0].doc, "Alpha");
    EXPECT_EQ(passages[2].doc, "Gamma");
    // The manifest gives a realm but no name, and the realm stands in for the name. Whole JSON
    // text is compared, so the order of the keys counts too.
    EXPECT_EQ(vk::json::dump(to_json(realm.stats())),
              R"({"realm": "birds", "name": "birds", "shards": 2, "papers": 3, "tokens": 15})");
    realm.close();
    // Closing removes a work directory the caller named as well, which also gives the second pass
    // a fresh start.
    EXPECT_FALSE(stdfs::exists(work));
  }
}

TEST_F(PackFixture, FreshWorkDirectoryIsPrivateAndRemovedOnClose) {
  write_two_shard_pack();
  auto left = in_private_tmpdir([&] {
    LocalRealm realm = open_pack(pack);
    const stdfs::path dir = realm.dir();
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(dir.filename().string().rfind("vkn_", 0), 0u) << dir;
    // The mask keeps the nine read, write and execute bits; they must equal 0700, with nothing for
    // group or others.
    EXPECT_EQ(stdfs::status(dir).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
    // The second opening happens while the first is still open, so the two must not share a
    // directory.
    LocalRealm second = open_pack(pack);
    EXPECT_NE(second.dir(), dir);
    realm.close();
    second.close();
  });
  EXPECT_TRUE(left.empty());
}

// Failures at each stage of an opening into a fresh directory: while extracting (a shard
// member missing, a member whose CRC-32 does not match), while building the realm over
// the extracted files (a meta.json that is no JSON) and after it (a figures manifest that
// is no JSON). None may leave its half-filled "vkn_…" directory behind.
TEST_F(PackFixture, AFailedOpeningLeavesNothingInTheTemporaryFolder) {
  // The writers are stored as functions because all cases use the same pack path: each archive is
  // written just before it is opened.
  struct Case {
    const char* what;
    std::function<void()> write;
    std::string error_part;
  } cases[] = {
      {"a shard whose members are missing",
       [&] {
         TestZip zip;
         zip.add("manifest.json", manifest_text({"s1", "s2"}));
         zip.add_shard("s1", kFirst);
         // With seq.bin present, pos.bin is the first member of s2 reported as missing.
         zip.add("shards/s2/seq.bin", "");
         zip.write(pack);
       },
       "shards/s2/pos.bin"},
      {"a member that fails its CRC-32",
       [&] {
         TestZip zip;
         zip.add("manifest.json", manifest_text({"s1"}));
         // Stored members keep their bytes as they are, so the title can be found and altered in
         // the finished archive.
         zip.add_shard("s1", {{{"Doc marker title", "some text"}}}, Method::Stored);
         zip.write(pack);
         std::string bytes = vk::fs::read_file(pack);
         // Flipping bit 0x20 turns the "m" (0x6D) into "M" (0x4D). The JSON stays well formed and
         // the length is unchanged, so the checksum is what gives the change away.
         bytes[bytes.find("marker title")] ^= 0x20;
         vk::fs::write_file(pack, bytes);
       },
       "CRC"},
      {"a meta.json that is no JSON",
       [&] {
         TestZip zip;
         zip.add("manifest.json", manifest_text({"s1"}));
         // The arrays are empty but present, so no member is missing and the error has to come
         // from the content of meta.json.
         for (const char* file : {"seq.bin", "pos.bin", "offs.bin"}) zip.add(shard_member_name("s1", file), "");
         zip.add(shard_member_name("s1", "meta.json"), "{not json");
         zip.write(pack);
       },
       "meta.json"},
      {"a figures manifest that is no JSON",
       [&] {
         TestZip zip;
         zip.add("manifest.json", manifest_text({"s1"}, R"("figures": true)"));
         zip.add_shard("s1", kFirst);
         zip.add("figures_manifest.json", "{oops");
         zip.write(pack);
       },
       "figures_manifest.json"},
  };
  for (const Case& c : cases) {
    c.write();
    auto left = in_private_tmpdir([&] {
      // Repeating the opening shows that one failure does not change the next, and leftovers would
      // add up.
      for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string error = error_of([&] { open_pack(pack); });
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.what << ": " << error;
      }
    });
    EXPECT_TRUE(left.empty()) << c.what << " left " << (left.empty() ? "" : left.front().string());
    for (const stdfs::path& dir : left) stdfs::remove_all(dir);  // each case on its own
  }
}

TEST_F(PackFixture, HostileShardIdsFailBeforeAnythingIsWritten) {
  // The explicit length of 4 keeps the zero byte and the letters after it; without it the string
  // would end at "n", an ordinary id.
  for (const std::string& id : std::vector<std::string>{"..", ".", "a/b", "a\\b", "c:", "", std::string("n\0ul", 4)}) {
    TestZip zip;
    // The good id comes first on purpose: code that checked each id just before extracting its
    // shard would already have written files when it met the bad one.
    Json manifest = {{"shards", Json::array({Json{{"id", "good"}}, Json{{"id", id}}})}};
    zip.add("manifest.json", manifest.dump());
    zip.add_shard("good", kFirst);
    zip.write(pack);
    const stdfs::path work = tmp.path() / "named";
    EXPECT_THROW(open_pack(pack, work), vk::InvalidArgument) << id;
    EXPECT_FALSE(stdfs::exists(work)) << id;
    auto left = in_private_tmpdir([&] { EXPECT_THROW(open_pack(pack), vk::InvalidArgument) << id; });
    EXPECT_TRUE(left.empty()) << id;
  }
}

TEST_F(PackFixture, NamedDirectoryKeepsOtherFilesAndReplacesShardFiles) {
  write_two_shard_pack();
  const stdfs::path work = tmp.path() / "work";
  stdfs::create_directories(work / "s1");
  // The stale file has the name of a shard member and must be overwritten; notes.txt is not in the
  // archive and must survive.
  vk::fs::write_file(work / "s1" / "seq.bin", "stale bytes");
  vk::fs::write_file(work / "s1" / "notes.txt", "keep me");
  LocalRealm realm = open_pack(pack, work);
  EXPECT_EQ(vk::fs::read_file(work / "s1" / "notes.txt"), "keep me");
  // Comparing with the member's full bytes shows that nothing of the old content remains.
  EXPECT_EQ(vk::fs::read_file(work / "s1" / "seq.bin"), read_zip_member(pack, "shards/s1/seq.bin"));
  EXPECT_EQ(realm.recall("kestrel").size(), 3u);
}

TEST_F(PackFixture, FiguresFlagDecidesWhetherTheFiguresManifestIsRead) {
  const std::string figures = R"({"figures": [{"id": "f1"}], "articles": {"Alpha": ["f1"]}})";
  struct Case {
    std::string manifest_extra;
    bool with_member;
    bool has_figures;
  };
  // The member is read only when the flag is set, a set flag without the member gives no figures
  // and no error, and the string "yes" counts as set.
  for (const Case& c : std::vector<Case>{{R"("figures": true)", true, true},
                                         {R"("figures": false)", true, false},
                                         {"", true, false},
                                         {R"("figures": true)", false, false},
                                         {R"("figures": "yes")", true, true}}) {
    TestZip zip;
    zip.add("manifest.json", manifest_text({"s1"}, c.manifest_extra));
    zip.add_shard("s1", kFirst);
    if (c.with_member) zip.add("figures_manifest.json", figures);
    zip.write(pack);
    LocalRealm realm = open_pack(pack, tmp.path() / "w");
    EXPECT_EQ(realm.has_figures(), c.has_figures) << c.manifest_extra << c.with_member;
    EXPECT_EQ(realm.figures_for(std::string("Alpha")).size(), c.has_figures ? 1u : 0u);
    realm.close();
  }
}

TEST_F(PackFixture, ManifestsInOtherUnicodeEncodingsAreRead) {
  const std::string text = manifest_text({"s1"}, R"("name": "V\u00f6gel")");
  // These two bytes are the byte order mark of little-endian UTF-16; each ASCII character then
  // becomes its own byte followed by a zero byte.
  std::string utf16le = "\xff\xfe";
  for (char ch : text) {
    utf16le += ch;
    utf16le += '\0';
  }
  for (const std::string& bytes : {"\xef\xbb\xbf" + text, utf16le}) {
    TestZip zip;
    zip.add("manifest.json", bytes);
    zip.add_shard("s1", kFirst);
    zip.write(pack);
    EXPECT_EQ(read_manifest(pack)["name"], "V\u00f6gel");
    LocalRealm realm = open_pack(pack, tmp.path() / "w");
    EXPECT_EQ(realm.name(), "V\u00f6gel");
    realm.close();
  }
}

TEST_F(PackFixture, ReadManifestReadsOnlyTheManifest) {
  TestZip zip;
  // The archive holds no shard members at all, yet the manifest can be read and summarised: the
  // documents come from "papers", the shards from the length of the list.
  zip.add("manifest.json", manifest_text({"s1", "s2"}, R"("name": "Birds", "papers": 1234)"));
  zip.write(pack);
  const PackManifest manifest = read_manifest(pack);
  EXPECT_EQ(pack_summary_line(manifest), "pack: Birds \u00b7 1,234 docs \u00b7 2 shards");
  // Opening the same pack does need the shards and fails at the first missing member.
  const std::string error = error_of([&] { open_pack(pack, tmp.path() / "w"); });
  EXPECT_NE(error.find("shards/s1/seq.bin"), std::string::npos) << error;
}

TEST_F(PackFixture, DamagedArchivesGiveErrorsNamingTheProblem) {
  // Missing file.
  EXPECT_THROW(read_manifest(tmp.path() / "absent.vkn"), vk::FileError);
  EXPECT_NE(error_of([&] { open_pack(tmp.path() / "absent.vkn"); }).find("absent.vkn"), std::string::npos);

  // Not a ZIP archive.
  vk::fs::write_file(pack, "just some text, no archive");
  EXPECT_NE(error_of([&] { open_pack(pack); }).find("not a ZIP archive"), std::string::npos);

  // Truncated archive.
  write_two_shard_pack();
  std::string bytes = vk::fs::read_file(pack);
  // A ZIP archive's directory and end record stand at the end of the file, so the first half has
  // lost them.
  vk::fs::write_file(pack, bytes.substr(0, bytes.size() / 2));
  EXPECT_NE(error_of([&] { open_pack(pack, tmp.path() / "w1"); }).find(pack.string()), std::string::npos);

  // A flipped byte inside a stored member: only its CRC-32 can tell.
  {
    TestZip zip;
    zip.add("manifest.json", manifest_text({"s1"}), Method::Stored);
    zip.add_shard("s1", {{{"Doc marker title", "some text"}}}, Method::Stored);
    zip.write(pack);
    bytes = vk::fs::read_file(pack);
    const size_t at = bytes.find("marker title");
    ASSERT_NE(at, std::string::npos);
    bytes[at] ^= 0x20;
    vk::fs::write_file(pack, bytes);
    const std::string error = error_of([&] { open_pack(pack, tmp.path() / "w2"); });
    EXPECT_NE(error.find("shards/s1/meta.json"), std::string::npos) << error;
    EXPECT_NE(error.find("CRC"), std::string::npos) << error;
  }

  // Manifest problems.
  struct Case {
    std::string manifest;
    std::string expected;
  };
  // In turn: a root that is an array, text that breaks off, no shard list, and an entry without an
  // id. The shard itself is whole each time, so only the manifest can cause the error.
  for (const Case& c : std::vector<Case>{{"[1, 2]", "not a JSON object"},
                                         {"{\"shards\": [", "manifest.json"},
                                         {"{\"name\": \"x\"}", "shards"},
                                         {"{\"shards\": [{\"name\": \"s1\"}]}", "id"}}) {
    TestZip zip;
    zip.add("manifest.json", c.manifest);
    zip.add_shard("s1", kFirst);
    zip.write(pack);
    const std::string error = error_of([&] { open_pack(pack, tmp.path() / "w3"); });
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.manifest << " -> " << error;
  }

  // No manifest at all.
  {
    TestZip zip;
    zip.add_shard("s1", kFirst);
    zip.write(pack);
    EXPECT_NE(error_of([&] { read_manifest(pack); }).find("manifest.json"), std::string::npos);
  }

  // A figures manifest that is not JSON, when the flag asks for it.
  {
    TestZip zip;
    zip.add("manifest.json", manifest_text({"s1"}, R"("figures": true)"));
    zip.add_shard("s1", kFirst);
    zip.add("figures_manifest.json", "{oops");
    zip.write(pack);
    EXPECT_NE(error_of([&] { open_pack(pack, tmp.path() / "w4"); }).find("figures_manifest.json"), std::string::npos);
  }
}

TEST_F(PackFixture, HostilePacksAreRefusedBeforeTheyFillMemoryOrDisk) {
  using testing::declare_sizes;
  const std::string zeros(4u << 20, '\0');  // deflates about 1000:1
  struct Case {
    const char* what;
    std::function<void()> write;
    std::string error_part;
  } cases[] = {
      {"a shard array that is a deflate bomb",
       [&] {
         TestZip zip;
         zip.add("manifest.json", manifest_text({"s1"}));
         zip.add_shard("s1", kFirst);
         // write_once adds members with ZIP_FL_OVERWRITE, so the later entry of the same name
         // wins; this line has to follow add_shard.
         zip.add("shards/s1/seq.bin", zeros);  // replaces the real one
         zip.write(pack);
       },
       "member 'shards/s1/seq.bin' would expand"},
      {"a manifest that is a deflate bomb",
       [&] {
         TestZip zip;
         // Trailing spaces leave the manifest valid JSON, so it is refused for its ratio and not
         // for its content.
         zip.add("manifest.json", manifest_text({"s1"}) + std::string(4u << 20, ' '));
         zip.add_shard("s1", kFirst);
         zip.write(pack);
       },
       "member 'manifest.json' would expand"},
      {"a manifest declaring a gigabyte",
       [&] {
         TestZip zip;
         zip.add("manifest.json", manifest_text({"s1"}), Method::Stored);
         zip.add_shard("s1", kFirst);
         zip.write(pack);
         // Both sizes are 2^30, a ratio of 1, so the ratio check has nothing to object to and the
         // limit of 16 MiB for manifests must refuse it.
         declare_sizes(pack, "manifest.json", 1u << 30, 1u << 30);
       },
       "declares 1073741824 bytes, more than the 16777216"},
      {"a shard declaring more than any disk holds",
       [&] {
         TestZip zip;
         zip.add("manifest.json", manifest_text({"s1"}));
         zip.add_shard("s1", kFirst, Method::Stored);
         zip.write(pack);
         // Equal sizes of 2^50 bytes again pass as a ratio of 1; what refuses this pack is the
         // comparison with the free space on the disk.
         declare_sizes(pack, "shards/s1/pos.bin", uint64_t{1} << 50, uint64_t{1} << 50);
       },
       "bytes free"},
      {"one shard listed 5,000 times",
       [&] {
         TestZip zip;
         // Repeats count: the list has 5,000 entries though they all name one shard.
         zip.add("manifest.json", manifest_text(std::vector<std::string>(5000, "s1")));
         zip.add_shard("s1", kFirst);
         zip.write(pack);
       },
       "lists 5,000 shards, more than the 4,096"},
  };
  for (const auto& c : cases) {
    c.write();
    std::string err;
    const auto left = in_private_tmpdir([&] { err = error_of([&] { open_pack(pack); }); });
    EXPECT_NE(err.find(c.error_part), std::string::npos) << c.what << ": " << err;
    EXPECT_TRUE(left.empty()) << c.what << ": refused before a work directory was made";
  }
  // The manifest alone is refused the same way.
  cases[1].write();
  EXPECT_NE(error_of([&] { read_manifest(pack); }).find("would expand"), std::string::npos);
  // Index 2 is the gigabyte manifest, as index 1 was the deflate bomb; reordering the table above
  // would break these two checks.
  cases[2].write();
  EXPECT_NE(error_of([&] { read_manifest(pack); }).find("declares 1073741824 bytes"), std::string::npos);
}

TEST_F(PackFixture, AMemberThatExpandsPastItsDeclaredSizeIsCutThere) {
  TestZip zip;
  zip.add("manifest.json", manifest_text({"s1"}));
  zip.add_shard("s1", kFirst, Method::Stored);
  zip.add("big.bin", std::string(3000, 'x'), Method::Stored);
  zip.write(pack);
  testing::declare_sizes(pack, "big.bin", 3000, 100);  // claims 100 bytes, stores 3,000
  // The archive is read directly because big.bin belongs to no shard.
  ZipArchive archive(pack);
  EXPECT_NE(error_of([&] { archive.read("big.bin"); }).find("big.bin"), std::string::npos);
}

TEST_F(PackFixture, Zip64ArchivesAreRead) {
  // Written by Info-ZIP with ZIP64 records forced, a writer independent of libzip's.
  if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip not installed";
  const stdfs::path src = tmp.path() / "src";
  stdfs::create_directories(src);
  vk::fs::write_file(src / "manifest.json", manifest_text({"s1"}, R"("realm": "z64")"));
  vk::shard::write_shard(src / "shards" / "s1", kFirst);
  // Changing into the source folder first gives the members relative names such as
  // shards/s1/seq.bin, the names a pack needs. The option -fz forces the ZIP64 records.
  const std::string cmd = "cd '" + src.string() + "' && zip -q -fz -r '" + pack.string() + "' manifest.json shards";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // This is the signature of the ZIP64 end record. Without this check the test could pass on an
  // ordinary archive and prove nothing about ZIP64.
  ASSERT_NE(vk::fs::read_file(pack).find(std::string("PK\x06\x06", 4)), std::string::npos) << "no ZIP64 record";
  LocalRealm realm = open_pack(pack, tmp.path() / "w");
  EXPECT_EQ(realm.recall("kestrel").size(), 2u);
  realm.close();
}

}  // namespace
}  // namespace vk::realm
