// orvane-local against hostile clients, over raw sockets: slow heads, crowds from one
// address, bodies too large or unauthenticated, nesting, and ranges past the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "vk/fs.h"
#include "vk/hosted/service.h"
#include "vk/http.h"
#include "vk/orvane_local/server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP connection to 127.0.0.1:port from the loopback address `from`.
class RawClient {
 public:
  RawClient(int port, const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one. Binding before connecting fixes the source
    // address, which is what the server counts connections by.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(std::string_view s) {
    // True only when the whole string was accepted. MSG_NOSIGNAL makes a send to a closed peer
    // fail here instead of ending the test process with SIGPIPE.
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Everything the server sends until it closes the connection or `limit` passes.
  std::string read_until_closed(std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::string got;
    const auto until = Clock::now() + limit;
    for (;;) {
      // Worked out again each round from one fixed end time, so a server that trickles bytes
      // cannot stretch the limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value an error such as a reset; both count as
      // closed. Only running out of time reports false.
      if (n <= 0) {
        if (closed) *closed = true;
        return got;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    if (closed) *closed = false;
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Without a line break `find` gives npos and the whole reply comes back, so an empty reply gives
// an empty status that matches no expectation.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

class OrvaneGuards : public ::testing::Test {
 protected:
  void start(vk::orvane_local::Config config) {
    // The range test depends on this length: 5000 bytes put the last valid offset at 4999.
    vk::fs::write_file(dir_.path() / "model.gguf", std::string(5000, 'm'));
    // Keys, spaces and the reader file are overwritten here; a test's other settings pass through
    // unchanged.
    config.keys = {"key-a"};
    config.spaces = {"pubmed"};
    config.reader_file = dir_.path() / "model.gguf";
    server_ = std::make_unique<vk::orvane_local::Server>(config);
    server_->start();
  }
  // Declared before the server, so it is destroyed after it and the model file outlasts the server
  // that hands it out.
  vk::fs::TempDir dir_{"vk_orvane_guard_"};
  std::unique_ptr<vk::orvane_local::Server> server_;
};

TEST_F(OrvaneGuards, BodiesAreRefusedFromTheHeadWhenTooLargeOrUnauthenticated) {
  vk::orvane_local::Config config;
  // The bound lies between the declared lengths below: 1500000000 exceeds it and must give 413,
  // while 900 fits, so those cases can fail only on the key.
  config.max_body_bytes = 1000;
  start(config);
  struct Case {
    std::string head;
    std::string status;
  } cases[] = {
      // A huge declared body with a good key: refused before a byte of it is sent.
      {"POST /v1/mem HTTP/1.1\r\nHost: h\r\nX-Veldmoran-Key: key-a\r\nContent-Length: 1500000000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      // A small body without a valid key: the key is checked before the body is awaited.
      {"POST /v1/mem HTTP/1.1\r\nHost: h\r\nContent-Length: 900\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
      {"POST /v1/mem HTTP/1.1\r\nHost: h\r\nX-Veldmoran-Key: key-x\r\nContent-Length: 900\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh connection, because the refusal is expected to end the one it came
    // on.
    RawClient client(server_->port());
    ASSERT_TRUE(client.send(c.head));
    const auto start = Clock::now();
    bool closed = false;
    // No body is ever sent. A server that waited for it would use up the time here and fail the
    // checks on the status, the close and the 2 s bound.
    std::string reply = client.read_until_closed(3s, &closed);
    EXPECT_EQ(status_line(reply), c.status) << c.head;
    EXPECT_TRUE(closed) << "the unread body must not be taken for a next request: " << c.head;
    EXPECT_LT(Clock::now() - start, 2s) << "answered without waiting for the body: " << c.head;
  }
  // A body within the bound and a good key is read and answered as before.
  vk::http::Client http;
  auto r =
      http.send(vk::hosted::to_http(vk::hosted::mem_recall(vk::json::Json::array()), server_->base_url(), "key-a", 5));
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(OrvaneGuards, DeepNestingInABodyIs422NotACrash) {
  start({});
  // These 200000 bytes are far below the default body limit of 16 MiB, so the text reaches the
  // parser instead of being refused for its size.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  vk::http::Request req =
      vk::hosted::to_http(vk::hosted::mem_recall(vk::json::Json::array()), server_->base_url(), "key-a", 5);
  // Swapped in after the request is built, so the address and the key stay valid and only the body
  // is wrong.
  req.body = deep;
  vk::http::Client http;
  vk::http::Response r = http.send(req);
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_NE(r.body.find("json_invalid"), std::string::npos) << r.body;
  EXPECT_EQ(http.send(vk::hosted::to_http(vk::hosted::spaces(), server_->base_url(), "key-a", 5)).status, 200)
      << "the server lives on";
}

TEST_F(OrvaneGuards, ASlowHeadEndsItsConnectionAndACrowdFromOneAddressLeavesRoomForOthers) {
  vk::orvane_local::Config config;
  config.head_timeout = 600ms;
  config.max_connections_per_client = 2;
  start(config);

  {
    // One header byte every 100 ms never trips a per-read limit; the head's deadline ends it.
    RawClient slow(server_->port());
    const auto start = Clock::now();
    const std::string head = "GET /v1/spaces HTTP/1.1\r\nHost: h\r\nX-Padding: ";
    bool cut = false;
    // The head is 45 bytes long and has no closing blank line. At most 40 of them are sent, so it
    // can never be complete, however long the loop runs.
    for (size_t i = 0; i < 40 && !cut; ++i) {
      // The first send after the server closes may still succeed and merely provoke a reset, so a
      // failure can show up a round or more later.
      cut = !slow.send(std::string(1, head[i % head.size()]));
      std::this_thread::sleep_for(100ms);
      if (Clock::now() - start > 2s) break;
    }
    bool closed = false;
    slow.read_until_closed(2s, &closed);
    // The cut shows either as a failed send in the loop or as a close seen by the final read,
    // depending on timing.
    EXPECT_TRUE(closed || cut);
    EXPECT_LT(Clock::now() - start, 4s);
  }

  // Two idle connections fill this address's share; a third is turned away at once...
  RawClient idle1(server_->port()), idle2(server_->port());
  // Without the blank line each head stays unfinished and holds its place until the 600 ms
  // deadline, so the checks below have to come sooner than that.
  ASSERT_TRUE(idle1.send("GET /v1/spaces HTTP/1.1\r\n"));
  ASSERT_TRUE(idle2.send("GET /v1/spaces HTTP/1.1\r\n"));
  // Gives the server time to accept and count both connections before the third one arrives.
  std::this_thread::sleep_for(100ms);
  {
    RawClient third(server_->port());
    // The request is complete and its key is valid, so the number of connections is the only
    // ground for refusing it.
    third.send("GET /v1/spaces HTTP/1.1\r\nHost: h\r\nX-Veldmoran-Key: key-a\r\n\r\n");
    EXPECT_EQ(status_line(third.read_until_closed(2s)), "HTTP/1.1 503 Service Unavailable");
  }
  // ...while another address is served.
  RawClient other(server_->port(), "127.0.0.2");
  ASSERT_TRUE(other.connected());
  // Connection: close makes the server end the connection after its reply; otherwise the read
  // below would wait on a connection kept alive.
  other.send("GET /v1/spaces HTTP/1.1\r\nHost: h\r\nX-Veldmoran-Key: key-a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(other.read_until_closed(2s)), "HTTP/1.1 200 OK");
}

TEST_F(OrvaneGuards, ARangeStartingAtOrPastTheEndIs416) {
  start({});
  vk::http::Client http;
  vk::http::Request get;
  // The URL comes from the service's own reply. The requests below send only a Range header and no
  // key, so the URL alone must grant access.
  get.url = vk::json::parse_strict(
      http.send(vk::hosted::to_http(vk::hosted::reader_url(), server_->base_url(), "key-a", 5)).body)["url"];
  // Offset 5000 is the first one past the end, and "-0" asks for the last zero bytes, which no
  // file can satisfy.
  for (const char* range : {"bytes=5000-", "bytes=5000000-", "bytes=-0"}) {
    get.headers = {{"Range", range}};
    vk::http::Response r = http.send(get);
    EXPECT_EQ(r.status, 416) << range;
    // An assertion, because the next line dereferences the pointer.
    ASSERT_NE(r.header("Content-Range"), nullptr) << range;
    EXPECT_EQ(*r.header("Content-Range"), "bytes */5000") << range;
  }
  // The last valid offset, one below the first refused one, so exactly one byte comes back.
  get.headers = {{"Range", "bytes=4999-"}};
  vk::http::Response last = http.send(get);
  EXPECT_EQ(last.status, 206);
  EXPECT_EQ(last.body, "m");
}

}  // namespace
