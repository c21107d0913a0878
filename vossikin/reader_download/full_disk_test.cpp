// A full disk: the home is a 1 MiB tmpfs and the file is 3 MiB. The download fails with
// the file system's own error naming the partial file, keeps every byte it wrote, and a
// later run on a bigger disk resumes from them. Mounting needs root (or CAP_SYS_ADMIN);
// without it the test is skipped with the reason.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "vk/errors.h"
#include "vk/reader_download/download.h"
#include "vk/testing/reader_download/cutting_file_server.h"
#include "vk/testing/reader_download/test_env.h"

namespace vk::reader_download::test {
namespace {

using vk::reader_download::testing::CuttingFileServer;

class ReaderDownloadFullDisk : public HomeFixture {
 protected:
  void SetUp() override {
    if (::mount("tmpfs", home_.path().c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a 1 MiB tmpfs as the home (" << std::strerror(errno)
                   << "); the full-disk test needs root or CAP_SYS_ADMIN";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(home_.path().c_str(), MNT_DETACH);
  }
  bool grow_disk() { return ::mount("tmpfs", home_.path().c_str(), "tmpfs", MS_REMOUNT, "size=16m,mode=0700") == 0; }
  bool mounted_ = false;
};

TEST_F(ReaderDownloadFullDisk, FailsWithTheFileSystemsErrorAndKeepsWhatWasWritten) {
  CuttingFileServer server(content);
  std::string message;
  try {
    download(server.url(), std::nullopt, std::nullopt, {}, CHUNK_BYTES, size, digest);
    FAIL() << "a 3 MiB download fitted on a 1 MiB disk";
  } catch (const vk::FileError& e) {
    message = e.what();
  }
  EXPECT_NE(message.find(std::strerror(ENOSPC)), std::string::npos) << message;
  EXPECT_NE(message.find(partial().string()), std::string::npos) << "the message names the file: " << message;

  ASSERT_TRUE(std::filesystem::exists(partial()));
  const std::string kept = vk::fs::read_file(partial());
  EXPECT_GT(kept.size(), 512u * 1024) << "the disk was filled, not given up on early";
  EXPECT_LT(kept.size(), static_cast<size_t>(size));
  EXPECT_EQ(content.compare(0, kept.size(), kept), 0) << "the partial file holds the file's first bytes";
  EXPECT_FALSE(std::filesystem::exists(model()));

  if (!grow_disk()) GTEST_SKIP() << "cannot remount the tmpfs larger: " << std::strerror(errno);
  EXPECT_EQ(download(server.url(), std::nullopt, std::nullopt, {}, CHUNK_BYTES, size, digest), model());
  ASSERT_EQ(server.ranges().size(), 2u);
  EXPECT_EQ(server.ranges()[1], "bytes=" + std::to_string(kept.size()) + "-") << "the second run resumed";
  EXPECT_EQ(vk::fs::read_file(model()), content);
  EXPECT_FALSE(std::filesystem::exists(partial()));
}

}  // namespace
}  // namespace vk::reader_download::test
