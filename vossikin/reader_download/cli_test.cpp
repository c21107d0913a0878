// vossikin-reader's lines and exit statuses, in process with a small model file, and
// once as the built executable with the published model's constants.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <sstream>

#include "vk/testing/reader_download/nginx_peer.h"
#include "vk/testing/reader_download/test_env.h"
#include "vk/version.h"

namespace vk::reader_download::test {
namespace {

// The suite of tests that need only the temporary home.
class ReaderToolHome : public HomeFixture {};

struct ToolRun {
  int status;
  std::string out, err;
};

class ReaderTool : public HomeFixture {
 protected:
  // Calls run_cli directly and captures both streams. Arguments left at their defaults fall back
  // to the fixture's size and digest, which match content.
  ToolRun run(std::vector<std::string> args, int64_t bytes = -1, std::string sha = "") {
    std::ostringstream out, err;
    int status = run_cli(args, out, err, bytes < 0 ? size : bytes, sha.empty() ? digest : sha);
    return {status, out.str(), err.str()};
  }
  // Puts a file straight at the model's path, without a download, so a test can also install wrong
  // bytes.
  void install(std::string_view bytes) const {
    std::filesystem::create_directories(model().parent_path());
    vk::fs::write_file(model(), bytes);
  }
};

TEST_F(ReaderTool, CheckPrintsTheInstalledStateAndPath) {
  ToolRun r = run({"--check"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "installed: False  (" + model().string() + ")\n");
  install(content);
  r = run({"ignored", "--verify", "--check"});  // --check goes first; other words are ignored
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "installed: True  (" + model().string() + ")\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ReaderTool, VerifyShowsBlockProgressThenOkOrMismatch) {
  ToolRun r = run({"--verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "not installed\n");

  install(content);
  // 3,146,962 bytes are three blocks of 1,048,576 and a rest of 1,234. The third block reaches
  // 3,145,728, or 99.96%, which rounds to 100.0, and the rest brings the second 100.0.
  r = run({"--verify"});
  EXPECT_EQ(r.status, 0);
  // Blocks of 1 MiB over 3,146,962 bytes.
  EXPECT_EQ(r.out, "\rverifying  33.3%\rverifying  66.6%\rverifying 100.0%\rverifying 100.0%\nsha256 OK\n");

  std::string altered = content;
  // One flipped bit keeps the length, so the size check still passes and the digest alone shows
  // the change.
  altered[12345] ^= 1;
  install(altered);
  r = run({"--verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.ends_with("\nsha256 MISMATCH\n")) << r.out;
  EXPECT_TRUE(is_installed(size)) << "the file stays and still counts as installed";
  EXPECT_EQ(vk::fs::read_file(model()), altered);
}

TEST_F(ReaderTool, AnInstalledReaderIsNotDownloadedAgain) {
  install(content);
  // No key or URL is set by this test: the installed file ends the run before either is looked at.
  ToolRun r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "reader already installed: " + model().string() + "\n");
}

TEST_F(ReaderTool, WithoutKeyOrUrlItSaysWhatToSetAndExits2) {
  ScopedEnv empty_key("VELDMORAN_API_KEY", "");
  ToolRun r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("VELDMORAN_API_KEY"), std::string::npos);
  EXPECT_NE(r.out.find("VELDMORAN_READER_URL"), std::string::npos);
  // The message is two lines long, so this count also shows that the lines announcing a download
  // were not printed.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
  EXPECT_FALSE(std::filesystem::exists(partial()));
}

TEST_F(ReaderTool, HelpAndVersionAnswerBeforeAnyCheckOrDownload) {
  // A reachable URL: were either word ignored, the tool would start downloading.
  ScopedEnv direct("VELDMORAN_READER_URL", "http://127.0.0.1:9/m.gguf");
  // The pairs put another option beside help or version, to show that these win over --check and
  // --verify. The last word of each list tells which output to expect.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, {"--check", "-h"}, {"--version"}, {"--verify", "--version"}}) {
    ToolRun r = run(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.err, "");
    if (args.back() == "--version") {
      EXPECT_EQ(r.out, vk::version_line("vossikin-reader") + "\n");
    } else {
      EXPECT_TRUE(r.out.starts_with("Usage: vossikin-reader")) << r.out;
      EXPECT_EQ(r.out.find("installed"), std::string::npos) << "the check must not run: " << r.out;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(partial()));
}

TEST_F(ReaderTool, DownloadPrintsItsLinesAndProgress) {
  if (auto why = vk::testing::NginxPeer::unavailable_reason()) GTEST_SKIP() << *why;
  serve("m.gguf", content);
  // The server has to live until run returns, since the download reads from it.
  vk::testing::NginxPeer nginx(www_.path());
  ScopedEnv direct("VELDMORAN_READER_URL", nginx.url("m.gguf").c_str());
  ToolRun r = run({});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole output is compared, so the number of progress calls matters: one for each 1 MiB
  // chunk and one for the last 1,234 bytes. At 3,145,728 bytes the amount already rounds to 3.0 MB
  // and 100.0%, which makes the last two lines equal.
  EXPECT_EQ(r.out,
            "downloading the Veldmoran Kestrabel reader (3.0 MB) — one time, reused by every pack\n"
            "  to   " +
                model().string() +
                "\n"
                "\r   33.3%  1.0 MB / 3.0 MB"
                "\r   66.6%  2.0 MB / 3.0 MB"
                "\r  100.0%  3.0 MB / 3.0 MB"
                "\r  100.0%  3.0 MB / 3.0 MB"
                "\nreader ready: " +
                model().string() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(vk::fs::read_file(model()), content);
}

TEST_F(ReaderTool, ADownloadErrorGoesToStandardErrorWithStatus1) {
  if (auto why = vk::testing::NginxPeer::unavailable_reason()) GTEST_SKIP() << *why;
  // The served file stops at 2 MiB while run still expects the full size, so the transfer itself
  // ends normally and the count gives the error: 2,097,152 of 3,146,962 bytes.
  serve("m.gguf", content.substr(0, 2 * MiB));
  vk::testing::NginxPeer nginx(www_.path());
  ScopedEnv direct("VELDMORAN_READER_URL", nginx.url("m.gguf").c_str());
  ToolRun r = run({});
  EXPECT_EQ(r.status, 1);
  // The leading line end is there because progress had been shown before the failure.
  EXPECT_EQ(r.err,
            "\nincomplete download: got 2,097,152 of 3,146,962 bytes (re-run to resume from where it stopped)\n");
}

// The built tool, with the published model's size and digest.
TEST_F(ReaderToolHome, TheExecutableChecksWithThePublishedConstants) {
  std::string tool = std::string(VK_BIN_DIR) + "/vossikin-reader";
  auto run_tool = [&](const std::string& args, int* status) {
    // Both variables are removed from the tool's environment and HOME points to the temporary
    // home, so settings of the machine running the test cannot start a download or find a real
    // model. Standard error is joined to the output, so the comparisons cover it too.
    std::string command = "env -u VELDMORAN_API_KEY -u VELDMORAN_READER_URL HOME='" + home_.path().string() + "' '" +
                          tool + "' " + args + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = WEXITSTATUS(::pclose(p));
    return out;
  };
  int status = -1;
  EXPECT_EQ(run_tool("--check", &status), "installed: False  (" + model().string() + ")\n");
  EXPECT_EQ(status, 0);
  // With no model, key or URL, the plain command must stop at the settings message with status 2.
  std::string out = run_tool("", &status);
  EXPECT_EQ(status, 2) << out;
}

}  // namespace
}  // namespace vk::reader_download::test
