// Read-only mappings: the bytes in place, and what a truncation after open does to them.
#include "vk/mapped_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "vk/errors.h"
#include "vk/fs.h"

namespace {

namespace stdfs = std::filesystem;

std::string pages(size_t n) {
  std::string bytes;
  for (size_t i = 0; i < n * 4096; ++i) bytes += static_cast<char>('a' + i % 26);
  return bytes;
}

TEST(MappedFile, ViewsTheFileAndSeesNoChangeUntilThereIsOne) {
  vk::fs::TempDir tmp("vk_mapped_test_");
  const stdfs::path file = tmp.path() / "data";
  vk::fs::write_file(file, pages(3));
  auto mapped = vk::MappedFile::open(file);
  EXPECT_EQ(mapped->bytes(), pages(3));
  EXPECT_NO_THROW(mapped->check_unchanged());

  // Renamed away and replaced: the mapping keeps the old file, which is unchanged.
  stdfs::rename(file, tmp.path() / "old");
  vk::fs::write_file(file, "new");
  EXPECT_NO_THROW(mapped->check_unchanged());
  EXPECT_EQ(mapped->bytes().substr(0, 3), "abc");

  vk::fs::write_file(tmp.path() / "empty", "");
  EXPECT_TRUE(vk::MappedFile::open(tmp.path() / "empty")->bytes().empty());
  EXPECT_THROW(vk::MappedFile::open(tmp.path() / "missing"), vk::FileError);
  EXPECT_THROW(vk::MappedFile::open(tmp.path()), vk::FileError);
}

TEST(MappedFile, ReadsPastATruncationGiveZerosAndTheNextCheckFails) {
  vk::fs::TempDir tmp("vk_mapped_test_");
  const stdfs::path file = tmp.path() / "data";
  vk::fs::write_file(file, pages(3));
  auto mapped = vk::MappedFile::open(file);
  ASSERT_EQ(::truncate(file.c_str(), 4096), 0);
  // The pages past the new end are gone: reading there would raise SIGBUS.
  const volatile char* p = mapped->bytes().data();
  EXPECT_EQ(p[0], 'a');
  EXPECT_EQ(p[2 * 4096 + 5], 0);
  try {
    mapped->check_unchanged();
    ADD_FAILURE() << "no error after truncation";
  } catch (const vk::FileError& e) {
    EXPECT_NE(std::string(e.what()).find("changed on disk"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
  }
}

TEST(MappedFile, AFileRewrittenInPlaceFailsTheCheck) {
  vk::fs::TempDir tmp("vk_mapped_test_");
  const stdfs::path file = tmp.path() / "data";
  vk::fs::write_file(file, pages(1));
  auto mapped = vk::MappedFile::open(file);
  // The same size, a later modification time.
  stdfs::last_write_time(file, stdfs::last_write_time(file) + std::chrono::seconds(5));
  EXPECT_THROW(mapped->check_unchanged(), vk::FileError);
}

}  // namespace
