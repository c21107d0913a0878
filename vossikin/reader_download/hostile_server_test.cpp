// The reader download against file servers that lie: a reply that never ends, a 206 for
// another range than the one asked for, and success replies at resume that are not the
// model (a web page, an empty body, a wrong length). None may grow the partial file past
// the model's size or destroy the bytes already downloaded.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "vk/errors.h"
#include "vk/reader_download/download.h"
#include "vk/testing/common/raw_peer.h"
#include "vk/testing/reader_download/test_env.h"

namespace vk::reader_download::test {
namespace {

using vk::http::testing::RawPeer;
using vk::http::testing::write_all;

// Answers the n-th connection with replies[n] (the last one again once they run out).
class ScriptedFileServer {
 public:
  explicit ScriptedFileServer(std::vector<std::string> replies)
      : replies_(std::move(replies)), peer_([this](int fd) {
          size_t n = served_++;
          write_all(fd, replies_[std::min(n, replies_.size() - 1)]);
          ::shutdown(fd, SHUT_WR);
        }) {}
  std::string url() const { return peer_.url() + "model.gguf"; }
  size_t served() const { return served_; }

 private:
  std::vector<std::string> replies_;
  std::atomic<size_t> served_{0};
  RawPeer peer_;
};

class HostileFileServer : public HomeFixture {
 protected:
  std::string run(const std::string& url) {
    try {
      download(url, {}, {}, {}, CHUNK_BYTES, size, digest);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(HostileFileServer, AReplyThatGoesOnPastTheModelStopsThereAndKeepsTheModelsBytes) {
  // No length and more bytes than the model holds, as an endless reply would send.
  ScriptedFileServer server({"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + content + std::string(2 * MiB, 'z')});
  std::string err = run(server.url());
  EXPECT_NE(err.find("sent more than the model's 3,146,962 bytes"), std::string::npos) << err;
  EXPECT_EQ(vk::fs::read_file(partial()), content) << "written up to the model's size, not a byte more";
  // The next run checks what it has and puts it in place without asking again.
  EXPECT_EQ(run(server.url()), "");
  EXPECT_EQ(vk::fs::read_file(model()), content);
  EXPECT_EQ(server.served(), 1u);
}

TEST_F(HostileFileServer, A206ForAnotherRangeIsNotAppendedTheFileIsFetchedWholeInstead) {
  const std::string whole_as_206 = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" +
                                   std::to_string(size - 1) + "/" + std::to_string(size) +
                                   "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + content;
  const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + content;
  write_partial(content.substr(0, 500));
  ScriptedFileServer server({whole_as_206, whole});
  EXPECT_EQ(run(server.url()), "");
  EXPECT_EQ(server.served(), 2u);
  EXPECT_EQ(vk::fs::read_file(model()), content);
}

TEST_F(HostileFileServer, SuccessRepliesAtResumeThatAreNotTheModelKeepThePartialFile) {
  struct Case {
    const char* what;
    std::string reply;
    std::string error_part;
  } cases[] = {
      {"an HTML error page",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 14\r\n\r\n<h1>oops</h1>\n",
       "answered 200 OK with a web page (text/html; charset=utf-8); the partial file (500 bytes) was kept"},
      {"an empty 200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "answered 200 OK with 0 bytes instead of the model's 3,146,962"},
      {"an empty 200 without a length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
       "answered 200 OK with an empty body; the partial file (500 bytes) was kept"},
      {"a 206 of the wrong range, then a page",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 7-9/10\r\n"
       "Content-Length: 3\r\nContent-Type: text/html\r\n\r\nabc",
       "with a web page (text/html)"},
  };
  for (const auto& c : cases) {
    write_partial(content.substr(0, 500));
    ScriptedFileServer server({c.reply});
    std::string err = run(server.url());
    EXPECT_NE(err.find(c.error_part), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(vk::fs::read_file(partial()), content.substr(0, 500)) << c.what;
  }
}

}  // namespace
}  // namespace vk::reader_download::test
