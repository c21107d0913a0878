#include "vk/fs.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <fstream>

#include <gtest/gtest.h>

#include "vk/errors.h"
#include "vk/testing/common/sanitizer.h"

namespace {

TEST(SinglePathComponent, AcceptsPlainNamesAndRefusesEveryEscape) {
  for (const char* ok : {"s1", "a.b", "...", "shard-0001", "ü"})
    EXPECT_TRUE(vk::fs::is_single_path_component(ok)) << ok;
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"),
        std::string_view("a\\b"), std::string_view("c:"), std::string_view("a\0b", 3)}) {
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

// In a child process, as a command runs: the first SIGTERM is handed to the command that
// took the ending signals (its temporary folder kept for its clean stop), many times over
// so that no other thread of the process can take it; a second one ends the process as
// SIGTERM would, with the folder removed. (The child reports through a pipe: a file in a
// temporary folder of the parent would go with the child's cleanup, which inherits the
// parent's folders.)
TEST(EndingSignals, TheFirstGoesToTheCommandThatTookThemAndASecondEndsTheProcess) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      vk::fs::take_ending_signals();
      const std::filesystem::path work = vk::fs::make_private_temp_dir("vk_ending_test_");
      ::kill(::getpid(), SIGTERM);
      const int got = vk::fs::wait_for_ending_signal();
      const std::string said =
          std::to_string(got) + " " + (std::filesystem::exists(work) ? "kept " : "gone ") + work.string();
      (void)!::write(report[1], said.data(), said.size());
      ::close(report[1]);
      ::kill(::getpid(), SIGTERM);
      for (;;) ::pause();
    }
    ::close(report[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    ASSERT_EQ(said.rfind(std::to_string(SIGTERM) + " kept /", 0), 0u) << said;
    EXPECT_FALSE(std::filesystem::exists(said.substr(said.find('/')))) << said;
  }
}

}  // namespace

#ifndef VK_UNDER_SANITIZER  // sanitizers reserve address space up front
TEST(FsReadFile, RunningOutOfMemoryNamesTheFileAndItsSize) {
  // A sparse gigabyte costs no disk; a process limited to 256 MiB cannot hold it.
  vk::fs::TempDir dir;
  const std::filesystem::path big = dir.path() / "big.bin";
  {
    std::ofstream(big).put('x');
    std::filesystem::resize_file(big, 1u << 30);
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    rlimit limit{256u << 20, 256u << 20};
    ::setrlimit(RLIMIT_AS, &limit);
    std::string message = "no error";
    try {
      vk::fs::read_file(big);
    } catch (const std::exception& e) {
      message = e.what();
    }
    (void)!::write(pipe_fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string message;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(message, big.string() + ": not enough memory to read it (1073741824 bytes)");
}
#endif
