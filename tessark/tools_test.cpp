// The tessark-* command-line tools, run as programs.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>

#include "tiny_png.h"
#include "vk/fs.h"

namespace {

namespace stdfs = std::filesystem;

struct ToolRun {
  int status;
  std::string out, err;
};

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class TskTools : public ::testing::Test {
 protected:
  // Runs `tool args` in the temporary directory.
  ToolRun run(const std::string& tool, const std::string& args) {
    const stdfs::path out = dir_.path() / "stdout", err = dir_.path() / "stderr";
    const std::string cmd = "cd " + shell_quote(dir_.path().string()) + " && " +
                            shell_quote(std::string(VK_BIN_DIR) + "/" + tool) + " " + args + " >" +
                            shell_quote(out.string()) + " 2>" + shell_quote(err.string());
    const int raw = std::system(cmd.c_str());
    ToolRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, vk::fs::read_file(out), vk::fs::read_file(err)};
    return r;
  }
  stdfs::path at(const std::string& name) const { return dir_.path() / name; }
  vk::fs::TempDir dir_{"tsk_tools_test_"};
};

TEST_F(TskTools, EncodeInspectDecodeWithTheDefaultOutputName) {
  const std::string png = tsk_test::tiny_png(30, 10, 2);
  vk::fs::write_file(at("plot.png"), png);
  stdfs::create_directory(at("figs"));
  ToolRun enc = run("tessark-encode", "plot.png -o figs/chart.tsk --grid-cols 32");
  ASSERT_EQ(enc.status, 0) << enc.err;

  ToolRun inspect = run("tessark-inspect", "figs/chart.tsk");
  EXPECT_EQ(inspect.status, 0);
  EXPECT_EQ(inspect.out.rfind("File       : figs/chart.tsk  (", 0), 0u) << inspect.out;
  EXPECT_NE(inspect.out.find("\nLanguage   : Tessark-2 (byte-map)\n"), std::string::npos);
  EXPECT_NE(inspect.out.find("\nOriginal   : plot.png  (" + std::to_string(png.size()) + " bytes)\n"),
            std::string::npos);
  EXPECT_NE(inspect.out.find("grid 32 wide  (1 byte/tile)\n"), std::string::npos);

  ToolRun dec = run("tessark-decode", "figs/chart.tsk");
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(vk::fs::read_file(at("chart.decoded.png")), png);
  EXPECT_EQ(dec.out, "Language : Tessark-2 (byte-map)\nDecoded  : " + std::to_string(png.size()) +
                         " bytes -> chart.decoded.png\nSHA-256 match -- perfect reconstruction\n");
}

TEST_F(TskTools, EncryptedNeedsTheKey) {
  vk::fs::write_file(at("notes.txt"), std::string(5000, 'n') + "the end");
  ASSERT_EQ(run("tessark-encode", "notes.txt -o n.tsk --lang 2 --key 'my key'").status, 0);

  ToolRun without = run("tessark-decode", "n.tsk --out plain.txt");
  EXPECT_NE(without.status, 0);
  EXPECT_EQ(without.err, "This .tsk file is encrypted (Tessark-1E/2E). Provide --key <passphrase> to decode.\n");
  EXPECT_EQ(without.out, "Language : Tessark-2E (byte-map, encrypted)\n");
  EXPECT_FALSE(stdfs::exists(at("plain.txt")));

  ToolRun with = run("tessark-decode", "n.tsk --out plain.txt --key 'my key'");
  EXPECT_EQ(with.status, 0) << with.err;
  EXPECT_NE(with.out.find("Decrypt : passphrase accepted, permutation reversed (256 symbols)\n"), std::string::npos);
  EXPECT_EQ(vk::fs::read_file(at("plain.txt")), std::string(5000, 'n') + "the end");
}

TEST_F(TskTools, ErrorsGoToStandardErrorWithAFailingStatus) {
  vk::fs::write_file(at("junk.tsk"), "0123456789");
  ToolRun inspect = run("tessark-inspect", "junk.tsk");
  EXPECT_NE(inspect.status, 0);
  EXPECT_EQ(inspect.err, "Not a .tsk file: junk.tsk\n");
  EXPECT_EQ(inspect.out, "");
  ToolRun dec = run("tessark-decode", "junk.tsk");
  EXPECT_NE(dec.status, 0);
  EXPECT_EQ(dec.err, "Not a .tsk file: junk.tsk\n");
  EXPECT_NE(run("tessark-decode", "").status, 0);  // the file argument is required
  EXPECT_NE(run("tessark-encode", "junk.tsk -o x.tsk --lang 3").status, 0);
  EXPECT_FALSE(stdfs::exists(at("x.tsk")));
  EXPECT_NE(run("tessark-decode", "--help").out.find("Passphrase for encrypted .tsk files (Tessark-1E/2E)"),
            std::string::npos);
}

}  // namespace
