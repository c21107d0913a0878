// The tessark-* command-line tools, run as programs.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>

#include "vk/crypto.h"
#include "vk/fs.h"
#include "vk/testing/common/sanitizer.h"
#include "vk/testing/common/shell.h"
#include "vk/testing/tsk/tiny_png.h"
#include "vk/tsk/tskformat.h"

namespace {

namespace stdfs = std::filesystem;

struct ToolRun {
  int status;
  std::string out, err;
};

using vk::test_support::shell_quoted;

class TskTools : public ::testing::Test {
 protected:
  // Runs `tool args` in the temporary directory.
  ToolRun run(const std::string& tool, const std::string& args) {
    const stdfs::path out = dir_.path() / "stdout", err = dir_.path() / "stderr";
    const std::string cmd = "cd " + shell_quoted(dir_.path().string()) + " && " +
                            shell_quoted(std::string(VK_BIN_DIR) + "/" + tool) + " " + args + " >" +
                            shell_quoted(out.string()) + " 2>" + shell_quoted(err.string());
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

// A wrong passphrase is "accepted" too. With every byte value in the source, each
// permuted symbol is still in the codebook: the file decodes, to other bytes, and only the
// digest tells. The lines and the file stay; the exit status says it failed.
TEST_F(TskTools, AWrongPassphraseEndsInAMismatchAndAFailingStatus) {
  std::string every_byte;
  for (int round = 0; round < 8; ++round) {
    for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  }
  vk::fs::write_file(at("bytes.bin"), every_byte);
  ASSERT_EQ(run("tessark-encode", "bytes.bin -o b.tsk --lang 2 --key 'my key'").status, 0);
  ToolRun right = run("tessark-decode", "b.tsk --out right.bin --key 'my key'");
  EXPECT_EQ(right.status, 0) << right.out << right.err;
  EXPECT_EQ(vk::fs::read_file(at("right.bin")), every_byte);

  ToolRun wrong = run("tessark-decode", "b.tsk --out wrong.bin --key 'not my key'");
  EXPECT_EQ(wrong.status, 1) << wrong.out;
  EXPECT_EQ(wrong.out,
            "Language : Tessark-2E (byte-map, encrypted)\n"
            "Decrypt : passphrase accepted, permutation reversed (256 symbols)\n"
            "Decoded  : 2,048 bytes -> wrong.bin\nHASH MISMATCH\n");
  EXPECT_EQ(wrong.err, "");
  const std::string garbage = vk::fs::read_file(at("wrong.bin"));
  EXPECT_EQ(garbage.size(), every_byte.size());
  EXPECT_NE(garbage, every_byte);
}

TEST_F(TskTools, ATinyFileThatStandsForAHugeOneDecodesWithBoundedMemory) {
  // One 64 KiB codebook entry (its largest) repeated: a few KB of tiles for 96 MiB of output, which
  // decoding in memory would have to hold whole.
  const std::string entry(65535, 'q');
  const uint32_t tiles = 1536;
  vk::crypto::Sha256 sha;
  for (uint32_t i = 0; i < tiles; ++i) sha.update(entry);
  const uint64_t size = uint64_t{tiles} * entry.size();
  vk::tsk::write_tsk(at("huge.tsk"), "huge.bin", size, sha.finish(), tiles, 64, 16, {{300, entry}},
                     vk::tsk::TileIds(tiles, 300), vk::tsk::LANG_1);
  ASSERT_LT(stdfs::file_size(at("huge.tsk")), 80000u);
  ToolRun dec = run("tessark-decode", "huge.tsk --out huge.bin");
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_NE(dec.out.find("SHA-256 match"), std::string::npos) << dec.out;
  EXPECT_EQ(stdfs::file_size(at("huge.bin")), size);
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);  // the largest resident size of any child so far, in KiB
#ifndef VK_UNDER_SANITIZER                  // sanitizers change the resident size
  EXPECT_LT(children.ru_maxrss, 48 * 1024) << "the decoder held the output in memory";
#endif
  stdfs::remove(at("huge.bin"));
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
  // A device that never ends is refused after its first 8 bytes, as inspect does.
  ToolRun zero = run("tessark-decode", "/dev/zero --out z.out");
  EXPECT_NE(zero.status, 0);
  EXPECT_EQ(zero.err, "Not a .tsk file: /dev/zero\n");
  EXPECT_FALSE(stdfs::exists(at("z.out")));
  // Usage errors end with status 2, as in every tool of the system.
  EXPECT_EQ(run("tessark-decode", "").status, 2);  // the file argument is required
  EXPECT_EQ(run("tessark-inspect", "--bogus junk.tsk").status, 2);
  EXPECT_EQ(run("tessark-encode", "junk.tsk -o x.tsk --lang 3").status, 2);
  EXPECT_FALSE(stdfs::exists(at("x.tsk")));
  EXPECT_NE(run("tessark-decode", "--help").out.find("Passphrase for encrypted .tsk files (Tessark-1E/2E)"),
            std::string::npos);
}

}  // namespace
