// The archive writer: members made out of order on the pool still land in the order they
// were added, in bytes that do not depend on the thread count, and read back intact;
// a member that fails to be made fails the archive, which leaves nothing behind.
#include "vk/builder/zip_writer.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <thread>

#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/realm/zip_archive.h"

namespace vk::builder {
namespace {

namespace stdfs = std::filesystem;

// Bytes that deflate well, then bytes that hardly do: pieces of both kinds.
std::string member_bytes(size_t size, uint32_t seed) {
  std::string out;
  out.reserve(size);
  uint32_t x = seed;
  while (out.size() < size) {
    x = x * 1664525u + 1013904223u;
    if (out.size() < size / 2) {
      out += "record " + std::to_string(x % 1000) + "\n";
    } else {
      out += static_cast<char>(x >> 24);
    }
  }
  out.resize(size);
  return out;
}

struct ArchiveMember {
  std::string name;
  int method = 0;
};

std::vector<ArchiveMember> directory_of(const stdfs::path& archive) {
  int code = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  EXPECT_NE(zip, nullptr) << "libzip error " << code;
  std::vector<ArchiveMember> out;
  for (zip_int64_t i = 0; zip && i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
    out.push_back({st.name, st.comp_method});
  }
  if (zip) zip_discard(zip);
  return out;
}

// Where a stored member's data begins: after its local header, name and extra field.
uint64_t data_offset(const std::string& archive_bytes, const std::string& name) {
  const std::string signature("PK\x03\x04", 4);
  for (size_t at = archive_bytes.find(signature); at != std::string::npos; at = archive_bytes.find(signature, at + 4)) {
    auto u16 = [&](size_t o) {
      return static_cast<uint16_t>(static_cast<uint8_t>(archive_bytes[o]) | static_cast<uint8_t>(archive_bytes[o + 1])
                                                                                << 8);
    };
    const uint16_t name_size = u16(at + 26), extra_size = u16(at + 28);
    if (archive_bytes.compare(at + 30, name_size, name) == 0) return at + 30 + name_size + extra_size;
  }
  return 0;
}

std::future<std::vector<ZipMember>> made_later(TaskPool& pool, std::vector<ZipMember> members, int delay_ms) {
  return pool.submit([members = std::move(members), delay_ms]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    return std::move(members);
  });
}

TEST(ZipWriter, MembersMadeOutOfOrderLandInOrderIntactAndAlike) {
  vk::fs::TempDir tmp;
  const std::string big = member_bytes(1'300'000, 7), other = member_bytes(700'000, 11), stored = member_bytes(5000, 3);
  std::vector<std::string> archives;
  for (unsigned threads : {1u, 4u}) {
    const stdfs::path out = tmp.path() / ("t" + std::to_string(threads) + ".zip");
    {
      TaskPool pool(threads);
      ZipWriter zip(out, pool);
      std::vector<ZipMember> first;
      first.push_back({"a/big.bin", big, 4});
      first.push_back({"a/stored.bin", stored, 6, true});
      std::vector<ZipMember> second;
      second.push_back({"b/other.bin", other, 1});
      // The first group is made last.
      zip.add(made_later(pool, std::move(first), threads == 1 ? 0 : 60));
      zip.add(made_later(pool, std::move(second), 0));
      zip.add("c/small.txt", "a small member");
      zip.add_listed_first("manifest.json", "{}");
      zip.finish();
    }
    EXPECT_FALSE(stdfs::exists(out.string() + ".part"));
    archives.push_back(vk::fs::read_file(out));

    const std::vector<ArchiveMember> dir = directory_of(out);
    ASSERT_EQ(dir.size(), 5u);
    const char* names[] = {"manifest.json", "a/big.bin", "a/stored.bin", "b/other.bin", "c/small.txt"};
    for (size_t i = 0; i < dir.size(); ++i) EXPECT_EQ(dir[i].name, names[i]);
    EXPECT_EQ(dir[2].method, ZIP_CM_STORE);
    EXPECT_EQ(dir[1].method, ZIP_CM_DEFLATE);
    // Read back through libzip, which checks each member's CRC.
    EXPECT_EQ(vk::realm::read_zip_member(out, "a/big.bin"), big);
    EXPECT_EQ(vk::realm::read_zip_member(out, "a/stored.bin"), stored);
    EXPECT_EQ(vk::realm::read_zip_member(out, "b/other.bin"), other);
    EXPECT_EQ(vk::realm::read_zip_member(out, "c/small.txt"), "a small member");
    EXPECT_EQ(data_offset(archives.back(), "a/stored.bin") % STORED_ALIGNMENT, 0u);
  }
  EXPECT_EQ(archives[0], archives[1]);
}

TEST(ZipWriter, AMemberThatCannotBeMadeFailsTheArchive) {
  vk::fs::TempDir tmp;
  const stdfs::path out = tmp.path() / "failed.zip";
  TaskPool pool(3);
  {
    ZipWriter zip(out, pool);
    zip.add("first.txt", member_bytes(600'000, 5));
    zip.add(pool.submit([]() -> std::vector<ZipMember> { throw vk::Error("shard s002: the encoder failed"); }));
    zip.add("after.txt", "never written");
    try {
      zip.finish();
      FAIL() << "expected the member's error";
    } catch (const vk::Error& e) {
      EXPECT_STREQ(e.what(), "shard s002: the encoder failed");
    }
  }
  EXPECT_FALSE(stdfs::exists(out));
  EXPECT_FALSE(stdfs::exists(out.string() + ".part"));

  // Abandoned without finish(): nothing is left either, even with members in flight.
  {
    ZipWriter zip(out, pool);
    zip.add(made_later(pool, {{"slow.bin", member_bytes(2'000'000, 9), 6}}, 30));
  }
  EXPECT_FALSE(stdfs::exists(out));
  EXPECT_FALSE(stdfs::exists(out.string() + ".part"));
}

}  // namespace
}  // namespace vk::builder
