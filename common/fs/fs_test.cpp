#include "vk/fs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "vk/errors.h"

namespace {

TEST(SinglePathComponent, AcceptsPlainNamesAndRefusesEveryEscape) {
  for (const char* ok : {"s1", "a.b", "...", "shard-0001", "ü"}) EXPECT_TRUE(vk::fs::is_single_path_component(ok)) << ok;
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("a\\b"), std::string_view("c:"),
                               std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(vk::fs::is_single_path_component(bad)) << bad;
  }
}

TEST(TempDir, IsPrivateNamedByPrefixAndRemovedWithItsContents) {
  std::filesystem::path kept;
  {
    vk::fs::TempDir dir("vkn_");
    kept = dir.path();
    EXPECT_EQ(kept.filename().string().rfind("vkn_", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);
    std::filesystem::create_directories(kept / "a" / "b");
    vk::fs::write_file(kept / "a" / "b" / "f", "x");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(Files, RoundTripAndErrorsNameTheFile) {
  vk::fs::TempDir dir;
  auto file = dir.path() / "data.bin";
  std::string bytes("a\0b\xff", 4);
  vk::fs::write_file(file, bytes);
  EXPECT_EQ(vk::fs::read_file(file), bytes);
  try {
    vk::fs::read_file(dir.path() / "missing.bin");
    FAIL() << "no error";
  } catch (const vk::FileError& e) {
    EXPECT_NE(std::string(e.what()).find("missing.bin"), std::string::npos);
  }
  EXPECT_THROW(vk::fs::read_file(dir.path()), vk::FileError);
}

TEST(Files, ReadsFilesThatReportNoSizeAndLargeFilesWhole) {
  // /proc files say they are empty; their text must still come through.
  EXPECT_NE(vk::fs::read_file("/proc/self/status").find("Name:"), std::string::npos);
  vk::fs::TempDir dir;
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 12));
  vk::fs::write_file(dir.path() / "big", big);
  EXPECT_EQ(vk::fs::read_file(dir.path() / "big"), big);
}

}  // namespace
