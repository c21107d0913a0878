// The download cut off again and again: a file server that honours ranges (206) breaks
// each connection at a chosen offset of the file, in one of three ways, and every cut is
// followed by a resumed run. The model file never stands incomplete at its path, the
// partial file always holds exactly the file's first bytes, and the last run installs the
// verified file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "test_env.h"
#include "vk/errors.h"
#include "vk/reader_download/download.h"
#include "vk/text.h"

namespace vk::reader_download::test {
namespace {

// How a connection ends early.
enum class Cut {
  Fin,             // Content-Length announced, then an orderly close before the end
  Reset,           // Content-Length announced, then a reset (unsent bytes are lost)
  CloseDelimited,  // no Content-Length: the close looks like the end of the body
  InHead,          // the connection closes in the middle of the status line and headers
};

const char* name_of(Cut c) {
  switch (c) {
    case Cut::Fin: return "orderly close";
    case Cut::Reset: return "reset";
    case Cut::CloseDelimited: return "close-delimited body";
    case Cut::InHead: return "cut in the head";
  }
  return "?";
}

// A file server on raw sockets, so that each connection ends exactly as planned.
class CuttingFileServer {
 public:
  explicit CuttingFileServer(std::string body) : body_(std::move(body)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CuttingFileServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
  }

  // The next connection ends at byte `at` of the file (absolute), in the way `how`; with
  // `ignore_range` it answers 200 with the file from byte 0, as servers without ranges do.
  void cut_next(int64_t at, Cut how, bool ignore_range = false) {
    std::lock_guard lock(mutex_);
    plans_.push_back(Plan{at, how, ignore_range});
  }
  // Range headers of the requests so far, "" for none.
  std::vector<std::string> ranges() const {
    std::lock_guard lock(mutex_);
    return ranges_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/model.gguf"; }

 private:
  struct Plan {
    int64_t at;
    Cut how;
    bool ignore_range;
  };

  static void send_all(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  static std::string range_of(const std::string& head) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t at = lower.find("\r\nrange:");
    if (at == std::string::npos) return "";
    size_t start = head.find_first_not_of(' ', at + 8);
    return head.substr(start, head.find("\r\n", start) - start);
  }

  void serve() {
    for (;;) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head.push_back(c);
      std::optional<Plan> plan;
      std::string range = range_of(head);
      {
        std::lock_guard lock(mutex_);
        ranges_.push_back(range);
        if (!plans_.empty()) {
          plan = plans_.front();
          plans_.pop_front();
        }
      }
      answer(fd, range, plan);
      ::close(fd);
    }
  }

  void answer(int fd, const std::string& range, const std::optional<Plan>& plan) {
    const int64_t size = static_cast<int64_t>(body_.size());
    int64_t from = 0;
    if (range.rfind("bytes=", 0) == 0 && !(plan && plan->ignore_range)) from = std::stoll(range.substr(6));
    std::string reply_head;
    if (from > 0) {
      reply_head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                   std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n";
    } else {
      reply_head = "HTTP/1.1 200 OK\r\n";
    }
    if (!plan || plan->how != Cut::CloseDelimited) {
      reply_head += "Content-Length: " + std::to_string(size - from) + "\r\n";
    }
    reply_head += "Connection: close\r\n\r\n";
    if (plan && plan->how == Cut::InHead) {
      send_all(fd, std::string_view(reply_head).substr(0, reply_head.size() / 2));
      return;
    }
    send_all(fd, reply_head);
    const int64_t end = plan ? std::clamp(plan->at, from, size) : size;
    for (int64_t pos = from; pos < end;) {
      size_t n = static_cast<size_t>(std::min<int64_t>(end - pos, 65536));
      send_all(fd, std::string_view(body_).substr(static_cast<size_t>(pos), n));
      pos += static_cast<int64_t>(n);
    }
    if (plan && plan->how == Cut::Reset) {
      linger hard{1, 0};  // close() then sends a reset instead of an orderly end
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
      ::shutdown(fd, SHUT_WR);
    }
  }

  std::string body_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::deque<Plan> plans_;
  std::vector<std::string> ranges_;
};

class ReaderDownloadInterrupted : public HomeFixture {
 protected:
  std::string run_once(const std::string& url, int* blocks) {
    try {
      download(url, std::nullopt, std::nullopt,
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
    EXPECT_TRUE(content.compare(0, got.size(), got) == 0) << when << ": the partial file is not the file's first "
                                                           << got.size() << " bytes";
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
  EXPECT_EQ(run_once(server.url(), &blocks),
            "incomplete download: got 1,000 of " + vk::text::with_commas(size) +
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
