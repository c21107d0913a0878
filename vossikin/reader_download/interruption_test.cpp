// The download cut off again and again: a file server that honours ranges (206) breaks
// each connection at a chosen offset of the file, in one of three ways, and every cut is
// followed by a resumed run. The model file never stands incomplete at its path, the
// partial file always holds exactly the file's first bytes, and the last run installs the
// verified file.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "vk/errors.h"
#include "vk/reader_download/download.h"
#include "vk/testing/reader_download/cutting_file_server.h"
#include "vk/testing/reader_download/test_env.h"
#include "vk/text.h"

namespace vk::reader_download::test {
namespace {

using vk::reader_download::testing::Cut;
using vk::reader_download::testing::CuttingFileServer;
using vk::reader_download::testing::name_of;

class ReaderDownloadInterrupted : public HomeFixture {
 protected:
  std::string run_once(const std::string& url, int* blocks) {
    try {
      download(
          url, std::nullopt, std::nullopt,
          [&](int64_t, int64_t) {
            ++*blocks;
            // While the stream runs, nothing stands at the model's path.
            EXPECT_FALSE(std::filesystem::exists(model())) << "a model file appeared before the end";
          },
          64 * 1024, size, digest);
    } catch (const vk::TransportError& e) {
      return std::string("transport: ") + e.what();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // The model path holds nothing or the whole verified file; the partial file holds a
  // prefix of the file. Gives the partial file's size.
  int64_t check_files(const std::string& when) {
    if (std::filesystem::exists(model())) {
      EXPECT_EQ(vk::fs::read_file(model()), content) << when << ": an incomplete file at the model's path";
    }
    if (!std::filesystem::exists(partial())) return 0;
    std::string got = vk::fs::read_file(partial());
    EXPECT_LE(got.size(), content.size()) << when;
    EXPECT_TRUE(content.compare(0, got.size(), got) == 0)
        << when << ": the partial file is not the file's first " << got.size() << " bytes";
    return static_cast<int64_t>(got.size());
  }
};

TEST_F(ReaderDownloadInterrupted, ThirtyCutsAtRandomOffsetsEachResumedEndInTheVerifiedFile) {
  CuttingFileServer server(content);
  std::mt19937_64 rng(0x5eed'0009);
  std::vector<int64_t> cuts;
  while (cuts.size() < 30) cuts.push_back(static_cast<int64_t>(1 + rng() % static_cast<uint64_t>(size - 1)));
  std::sort(cuts.begin(), cuts.end());
  const Cut ways[] = {Cut::Fin, Cut::Reset, Cut::CloseDelimited};

  int64_t have = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    const Cut how = ways[rng() % 3];
    const std::string when = "cut " + std::to_string(i) + " at " + std::to_string(cuts[i]) + " (" + name_of(how) + ")";
    server.cut_next(cuts[i], how);
    int blocks = 0;
    std::string err = run_once(server.url(), &blocks);
    const int64_t now = check_files(when);
    EXPECT_FALSE(std::filesystem::exists(model())) << when;
    EXPECT_GE(now, have) << when << ": a resumed run lost bytes it had";
    EXPECT_LE(now, std::max(have, cuts[i])) << when << ": more bytes than the server sent";
    if (how == Cut::CloseDelimited) {
      // The close looked like the end: the size check catches it.
      EXPECT_EQ(err, "incomplete download: got " + vk::text::with_commas(now) + " of " + vk::text::with_commas(size) +
                         " bytes (re-run to resume from where it stopped)")
          << when;
    } else {
      EXPECT_EQ(err.rfind("transport: ", 0), 0u) << when << ": " << err;
    }
    auto ranges = server.ranges();
    ASSERT_EQ(ranges.size(), i + 1);
    EXPECT_EQ(ranges.back(), have == 0 ? "" : "bytes=" + std::to_string(have) + "-") << when;
    have = now;
  }
  ASSERT_LT(have, size);
  EXPECT_GT(have, size / 2) << "the cuts spread over the file";

  int blocks = 0;
  EXPECT_EQ(run_once(server.url(), &blocks), "");
  EXPECT_GT(blocks, 0);
  EXPECT_EQ(server.ranges().back(), "bytes=" + std::to_string(have) + "-");
  EXPECT_EQ(vk::fs::read_file(model()), content);
  EXPECT_FALSE(std::filesystem::exists(partial()));
  EXPECT_TRUE(verify_installed({}, digest));
}

TEST_F(ReaderDownloadInterrupted, CutsAtTheEdgesOfTheStream) {
  CuttingFileServer server(content);
  int blocks = 0;

  // In the head, before any byte of the file: no partial file is left behind.
  server.cut_next(0, Cut::InHead);
  std::string err = run_once(server.url(), &blocks);
  EXPECT_EQ(err.rfind("transport: ", 0), 0u) << err;
  EXPECT_FALSE(std::filesystem::exists(partial()));
  EXPECT_FALSE(std::filesystem::exists(model()));

  // The head whole, then nothing: still no partial file.
  server.cut_next(0, Cut::Fin);
  EXPECT_EQ(run_once(server.url(), &blocks).rfind("transport: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(partial()));

  server.cut_next(1000, Cut::Fin);
  run_once(server.url(), &blocks);
  EXPECT_EQ(check_files("1000"), 1000);

  // A resumed reply cut in its head or before its first byte leaves the partial file as it was.
  server.cut_next(0, Cut::InHead);
  run_once(server.url(), &blocks);
  EXPECT_EQ(check_files("resumed, cut in the head"), 1000);
  // A 200 whose head is cut is no reply either: the partial file is not emptied for it.
  server.cut_next(0, Cut::InHead, true);
  err = run_once(server.url(), &blocks);
  EXPECT_EQ(err.rfind("transport: ", 0), 0u) << err;
  EXPECT_EQ(check_files("200, cut in the head"), 1000);
  server.cut_next(1000, Cut::CloseDelimited);
  EXPECT_EQ(run_once(server.url(), &blocks), "incomplete download: got 1,000 of " + vk::text::with_commas(size) +
                                                 " bytes (re-run to resume from where it stopped)");
  EXPECT_EQ(check_files("resumed, empty body"), 1000);

  // One byte short of the end, then the last byte alone.
  server.cut_next(size - 1, Cut::Fin);
  run_once(server.url(), &blocks);
  EXPECT_EQ(check_files("one short"), size - 1);
  EXPECT_FALSE(std::filesystem::exists(model()));
  EXPECT_EQ(run_once(server.url(), &blocks), "");
  EXPECT_EQ(server.ranges().back(), "bytes=" + std::to_string(size - 1) + "-");
  EXPECT_EQ(vk::fs::read_file(model()), content);
  EXPECT_FALSE(std::filesystem::exists(partial()));
}

}  // namespace
}  // namespace vk::reader_download::test
