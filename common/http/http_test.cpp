// The HTTP client against real servers on loopback: a cpp-httplib server for ordinary
// exchanges and a raw socket peer for replies no well-behaved server gives.
#include "vk/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vk/errors.h"
#include "vk/stop.h"
#include "vk/testing/common/raw_peer.h"

namespace {

using namespace std::chrono_literals;
using vk::http::Client;
using vk::http::Request;
using vk::http::Response;

// A cpp-httplib server on 127.0.0.1 at a free port, run on its own thread.
class LoopbackServer {
 public:
  // Handlers are registered here before start(), since requests can come in from then on. They run
  // on the server's own threads, so what a handler shares with the test body needs a lock or an
  // atomic.
  httplib::Server server;

  // Covers a test that an ASSERT ends early: destroying a std::thread that is still joinable would
  // terminate the whole test program.
  ~LoopbackServer() { stop(); }
  // The port is bound on the calling thread and only the accept loop moves to the new one, so
  // url() is valid as soon as this returns. A failed ASSERT_GT leaves this function only; the
  // calling test runs on.
  void start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server.listen_after_bind(); });
  }
  // server.stop() makes listen_after_bind() return, without which the join would never end. A
  // server never started, or already stopped, has no joinable thread and is left alone.
  void stop() {
    if (thread_.joinable()) {
      server.stop();
      thread_.join();
    }
  }
  // The path must bring its own leading slash. The port is still 0 until start() has run.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int port_ = 0;
  std::thread thread_;
};

using vk::http::testing::free_port;
using vk::http::testing::RawPeer;
using vk::http::testing::write_all;

TEST(HttpClient, GetAndPostCarryHeadersBodiesAndStatus) {
  LoopbackServer s;
  std::mutex m;
  // Holds the last request a handler saw; /hello and /echo both overwrite it, so it is checked
  // after each exchange and before the next.
  httplib::Request seen;
  s.server.Get("/hello", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    seen = req;
    res.set_header("X-Reply", "yes");
    res.set_content("hello there", "text/plain");
  });
  s.server.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    seen = req;
    res.status = 201;
    res.set_content(req.body, "application/json");
  });
  s.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  s.start();

  Client client;
  Request get;
  get.url = s.url("/hello?a=1");
  get.headers = {{"X-Veldmoran-Key", "k-123"}, {"User-Agent", "vk-test"}};
  Response r = client.send(get);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.reason, "OK");
  EXPECT_EQ(r.body, "hello there");
  ASSERT_NE(r.header("x-reply"), nullptr);  // names match whatever their case
  EXPECT_EQ(*r.header("X-REPLY"), "yes");
  EXPECT_EQ(r.header("X-Absent"), nullptr);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.get_param_value("a"), "1");
    EXPECT_EQ(seen.get_header_value("X-Veldmoran-Key"), "k-123");
    EXPECT_EQ(seen.get_header_value("User-Agent"), "vk-test");
    // A client that offered compression could be sent a body that differs from the bytes the
    // handler set.
    EXPECT_FALSE(seen.has_header("Accept-Encoding"));
  }

  Request post;
  post.method = "POST";
  post.url = s.url("/echo");
  post.headers = {{"Content-Type", "application/json"}};
  post.body = std::string(3000, 'x') + "{\"\xc3\xa9\": 1}";  // longer than one buffer, non-ASCII
  r = client.send(post);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.reason, "Created");
  // The body is 3,009 bytes, 3000 of filler and 9 of JSON in which the accented letter takes two,
  // and must come back byte for byte.
  EXPECT_EQ(r.body, post.body);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
    // libcurl can add "Expect: 100-continue" to a larger POST by itself and then hold the body
    // back for an interim reply.
    EXPECT_FALSE(seen.has_header("Expect"));
  }

  Request missing;
  missing.url = s.url("/missing");
  r = client.send(missing);  // an error status is a reply, not an exception
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.reason, "Not Found");
}

TEST(HttpClient, ReasonPhraseIsTakenFromTheStatusLine) {
  // 299 has no standard phrase, so the text expected below can only come from the status line, not
  // from a table of known codes. The blanks around the X-A value are there to be trimmed.
  RawPeer peer(
      [](int fd) { write_all(fd, "HTTP/1.1 299 Quite Fine Indeed\r\nContent-Length: 2\r\nX-A:  spaced  \r\n\r\nok"); });
  Client client;
  Request req;
  req.url = peer.url();
  Response r = client.send(req);
  EXPECT_EQ(r.status, 299);
  EXPECT_EQ(r.reason, "Quite Fine Indeed");
  {
    // Neither 0xFF nor 0xFE can occur in UTF-8, so each becomes one U+FFFD, two in all. The reply
    // goes to a separate Request and leaves r for the checks after this block.
    RawPeer garbled([](int fd) { write_all(fd, "HTTP/1.1 503 Down \xff\xfe\r\nContent-Length: 0\r\n\r\n"); });
    Request g;
    g.url = garbled.url();
    EXPECT_EQ(client.send(g).reason, "Down \uFFFD\uFFFD") << "the peer's bytes are made valid UTF-8";
  }
  ASSERT_NE(r.header("X-A"), nullptr);
  EXPECT_EQ(*r.header("X-A"), "spaced");
  EXPECT_EQ(r.body, "ok");
}

TEST(HttpClient, OneClientKeepsItsConnectionAlive) {
  LoopbackServer s;
  std::mutex m;
  std::vector<int> ports;
  s.server.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    // remote_port is the client's end of the connection. The same port for each request shows that
    // one connection was reused, as a new one would normally get another ephemeral port.
    ports.push_back(req.remote_port);
    res.set_content("x", "text/plain");
  });
  s.start();
  Client client;
  Request req;
  req.url = s.url("/");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.send(req).body, "x");
  // An ASSERT, because the lines below index the vector and must not run if a request is missing.
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
}

TEST(HttpClient, OneClientServesConcurrentCallersOneAtATime) {
  LoopbackServer s;
  // inside counts the handlers running now, and most keeps the highest count seen.
  std::atomic<int> inside{0}, most{0};
  s.server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    int now = ++inside;
    most = std::max(most.load(), now);
    // Staying inside for a while gives overlapping requests time to meet. The server can handle
    // several connections at once, so a peak of 1 comes from the client's own queueing.
    std::this_thread::sleep_for(20ms);
    --inside;
    res.set_content("done", "text/plain");
  });
  s.start();
  Client client;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    // All four threads share the one client, while each builds its own Request.
    threads.emplace_back([&] {
      Request req;
      req.url = s.url("/");
      if (client.send(req).body == "done") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(most, 1);
}

TEST(HttpClient, StreamingDeliversHeadersFirstThenEveryPieceInOrder) {
  LoopbackServer s;
  s.server.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
    res.status = 206;
    res.set_header("X-Part", "1");
    // One call of the provider writes the whole body: 50 pieces of 10,000 bytes make the 500,000
    // checked below. done() ends the chunked reply.
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 50; ++i) {
        // The letter tells which piece a byte belongs to: piece 0 is 'a', piece 25 'z', piece 26
        // 'a' again and piece 49 'x'.
        std::string piece(10000, static_cast<char>('a' + i % 26));
        sink.write(piece.data(), piece.size());
      }
      sink.done();
      return true;
    });
  });
  s.start();

  Client client;
  Request req;
  req.url = s.url("/stream");
  std::string got;
  bool headers_first = false;
  long seen_status = 0;
  Response r = client.send_streaming(
      req,
      [&](const char* data, size_t n) {
        got.append(data, n);
        return true;
      },
      [&](const Response& head) {
        // True only if no body byte has arrived yet. As the flag starts false, a header callback
        // that is never called fails the test too.
        headers_first = got.empty();
        seen_status = head.status;
        EXPECT_NE(head.header("X-Part"), nullptr);
      });
  EXPECT_TRUE(headers_first);
  EXPECT_EQ(seen_status, 206);
  EXPECT_EQ(r.status, 206);
  // What goes to the sink is not gathered in the returned Response as well.
  EXPECT_TRUE(r.body.empty());
  ASSERT_EQ(got.size(), 500000u);
  // Samples the first byte of each piece, which together with the exact total size would show a
  // piece lost or out of order.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[static_cast<size_t>(i) * 10000], static_cast<char>('a' + i % 26));

  // A sink that says stop ends the transfer without an error.
  size_t pieces = 0;
  // The first call returns 1 < 2, true, and the second 2 < 2, false. A final count of exactly 2
  // shows that the sink is not called again once it has refused.
  r = client.send_streaming(req, [&](const char*, size_t) { return ++pieces < 2; });
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(pieces, 2u);

  // An error thrown by the sink reaches the caller as it was.
  EXPECT_THROW(client.send_streaming(req, [](const char*, size_t) -> bool { throw vk::FileError("disk full"); }),
               vk::FileError);
  // The client is still usable after both.
  EXPECT_EQ(client.send(req).status, 206);
}

TEST(HttpClient, ConnectRefusedIsATransportErrorBeforeSending) {
  Client client;
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(free_port()) + "/secret/path?token=abc";
  try {
    client.send(req);
    FAIL() << "no error";
  } catch (const vk::TimeoutError&) {
    // The time-out handler stands before the TransportError one because handlers are tried in
    // order, and a time-out must not pass for a refusal.
    FAIL() << "a refused connection is not a time-out";
  } catch (const vk::TransportError& e) {
    // With sent false the caller knows that the request never went out, so repeating it cannot
    // make the server act twice.
    EXPECT_FALSE(e.sent);
    std::string message = e.what();
    EXPECT_NE(message.find("cannot connect to http://127.0.0.1:"), std::string::npos) << message;
    EXPECT_EQ(message.find("token"), std::string::npos) << "messages name the server, never the full URL";
  }
}

TEST(HttpClient, StallLimitEndsAWaitWithNoData) {
  LoopbackServer s;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // The predicate makes a handler return at once if release is already set and ignores spurious
  // wake-ups. The 10 s cap lets handlers finish, and the server's thread be joined, even if
  // release is never set.
  auto wait_released = [&] {
    std::unique_lock lock(m);
    cv.wait_for(lock, 10s, [&] { return release; });
  };
  // Nothing is sent before the wait, not even a status line, so the stall falls in the wait for
  // the head.
  s.server.Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    wait_released();
    res.set_content("late", "text/plain");
  });
  s.server.Get("/pause", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      // The provider is called again with the offset reached so far: at 0 it sends five bytes, at
      // 5 it falls silent. This puts the stall in the middle of a body.
      if (offset == 0) {
        sink.write("first", 5);
        return true;
      }
      wait_released();
      sink.done();
      return true;
    });
  });
  s.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // A byte every 600 ms: slower than the limit overall, never silent as long as the limit.
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      // Offsets 0 to 3 send one byte each and offset 4 ends the reply, so the body is four bytes
      // long and takes about 2.4 s.
      if (offset >= 4) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(600ms);
      sink.write("z", 1);
      return true;
    });
  });
  s.start();

  Client client;
  for (const char* path : {"/silent", "/pause"}) {
    Request req;
    req.url = s.url(path);
    req.stall_timeout_s = 1;
    auto start = std::chrono::steady_clock::now();
    try {
      client.send(req);
      // ADD_FAILURE and not FAIL, which would return from the test before the other path is tried
      // and before the waiting handlers are released.
      ADD_FAILURE() << path << ": no error";
    } catch (const vk::TimeoutError& e) {
      EXPECT_TRUE(e.sent) << path;
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the client did wait for its limit, with 100 ms of slack. The
    // upper one lies well below the handlers' 10 s cap, so it was the client that ended the wait.
    EXPECT_GE(elapsed, 900ms) << path;
    EXPECT_LT(elapsed, 3s) << path;
  }
  {
    // Set under the mutex, so that a handler cannot test the flag, find it false and then miss the
    // notification that follows.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();

  Request slow;
  slow.url = s.url("/slow");
  slow.stall_timeout_s = 1;
  // Gaps of 600 ms stay under the one-second limit although the whole takes longer, so the limit
  // has to start anew with each piece of data.
  EXPECT_EQ(client.send(slow).body, "zzzz");
}

// A stop request ends a transfer that waits for data, one that streams, and one that has
// not started, each within a fraction of a second; the client stays usable.
TEST(HttpClient, StopEndsATransferAtOnceInAnyPhase) {
  using vk::http::testing::write_all;
  RawPeer silent([](int fd) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }  // says nothing until the client goes
  });
  RawPeer trickle([](int fd) {
    write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 100; ++i) {  // until the client has gone
      // The six bytes are one whole chunk: size line "1", then "x", each with its CRLF.
      // MSG_NOSIGNAL turns a send to a client that has gone into an error return; otherwise
      // SIGPIPE could kill the test program.
      if (::send(fd, "1\r\nx\r\n", 6, MSG_NOSIGNAL) != 6) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  Client client;
  for (RawPeer* peer : {&silent, &trickle}) {
    // A new signal for each peer, because a stopped one stays stopped and would end the next
    // transfer before it began.
    vk::StopSignal stop;
    Request req;
    req.url = peer->url();
    req.stop = &stop;
    std::atomic<int> pieces{0};
    // The stop has to come from another thread, as send_streaming() blocks this one.
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      stop.stop();
    });
    auto start = std::chrono::steady_clock::now();
    // The comma expression counts the piece and then returns true, so the sink itself never ends
    // the transfer.
    EXPECT_THROW(client.send_streaming(req, [&](const char*, size_t) { return ++pieces, true; }), vk::Stopped);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Joined inside the loop body, since the thread uses stop by reference and must end before it
    // goes out of scope.
    stopper.join();
    EXPECT_LT(elapsed, 300ms + 200ms) << peer->url();
    // At one chunk every 50 ms about six arrive before the stop, which proves that the transfer
    // was streaming when it ended.
    if (peer == &trickle) EXPECT_GT(pieces.load(), 0);
  }
  vk::StopSignal already;
  already.stop();
  Request req;
  req.url = trickle.url();
  req.stop = &already;
  EXPECT_THROW(client.send(req), vk::Stopped);

  RawPeer ok([](int fd) { write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"); });
  vk::StopSignal unused;
  Request plain;
  plain.url = ok.url();
  plain.stop = &unused;
  // A signal that never fires must not disturb an exchange, and the same client must still work
  // after three stopped ones.
  EXPECT_EQ(client.send(plain).body, "hi");
}

TEST(HttpClient, AWholeExchangeDeadlineEndsAReplyTrickledByteByByte) {
  // A byte every 200 ms never trips a one-second stall limit; the deadline ends it.
  RawPeer peer([](int fd) {
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(200ms);
      if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
    }
  });
  Client client;
  Request req;
  req.url = peer.url();
  req.stall_timeout_s = 1;
  // At 200 ms a byte the promised 100 bytes would take 20 s.
  req.total_timeout_s = 1;
  auto start = std::chrono::steady_clock::now();
  try {
    client.send(req);
    FAIL() << "no error";
  } catch (const vk::TimeoutError& e) {
    EXPECT_TRUE(e.sent);
    // Both limits are one second and both give a TimeoutError, so only the message tells which of
    // them ended the exchange.
    EXPECT_NE(std::string(e.what()).find("longer than 1 seconds in all"), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpClient, ABodyPastTheBoundIsAnErrorWhetherAnnouncedOrNot) {
  const std::string body(5000, 'b');
  RawPeer announced([&](int fd) { write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + body); });
  // Without a Content-Length the body ends when the connection closes, so the client can find the
  // excess only by counting what arrives.
  RawPeer unannounced([&](int fd) { write_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body); });
  // A length that claims far more than is sent is refused from the head alone.
  RawPeer claimed([](int fd) { write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nxy"); });
  Client client;
  for (const RawPeer* peer : {&announced, &unannounced, &claimed}) {
    Request req;
    req.url = peer->url();
    req.max_body_bytes = 4096;
    try {
      client.send(req);
      ADD_FAILURE() << peer->url() << ": no error";
    } catch (const vk::TransportError& e) {
      EXPECT_NE(std::string(e.what()).find("larger than 4,096 bytes"), std::string::npos) << e.what();
    }
  }
  Request within;
  within.url = announced.url();
  // The bound is inclusive: 5,000 bytes pass a limit of 5,000.
  within.max_body_bytes = 5000;
  EXPECT_EQ(client.send(within).body, body);
}

TEST(HttpClient, ConnectionDroppedAfterSendingTellsTheRequestWentOut) {
  {
    RawPeer peer([](int) {});  // reads the request, closes without a word
    Client client;
    Request req;
    req.url = peer.url();
    try {
      client.send(req);
      FAIL() << "no error";
    } catch (const vk::TimeoutError&) {
      FAIL() << "not a time-out";
    } catch (const vk::TransportError& e) {
      // With sent true the server may already have acted on the request, so a caller cannot simply
      // repeat it.
      EXPECT_TRUE(e.sent);
    }
  }
  {
    // The head promises more body than comes.
    RawPeer peer([](int fd) { write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"); });
    Client client;
    Request req;
    req.url = peer.url();
    // Declared outside the try block so that it can be checked after the exception.
    std::string got;
    try {
      client.send_streaming(req, [&](const char* d, size_t n) {
        got.append(d, n);
        return true;
      });
      FAIL() << "no error";
    } catch (const vk::TransportError& e) {
      EXPECT_TRUE(e.sent);
    }
    EXPECT_EQ(got, "short");  // what came before the drop was delivered
  }
}

TEST(HttpClient, AReplyWhoseHeadIsCutShortIsNoReply) {
  // Closed before the blank line that ends the head: libcurl alone would report a reply
  // with no body, and a caller would act on a status it never fully got.
  for (const char* head : {"HTTP/1.1 200 OK\r\nContent-Le", "HTTP/1.1 206 Partial Content\r\n", "HTTP/1.1 200 OK"}) {
    RawPeer peer([&](int fd) { write_all(fd, head); });
    Client client;
    Request req;
    req.url = peer.url();
    bool headers_seen = false;
    try {
      client.send_streaming(
          req, [](const char*, size_t) { return true; }, [&](const Response&) { headers_seen = true; });
      ADD_FAILURE() << "no error for " << head;
    } catch (const vk::TransportError& e) {
      EXPECT_TRUE(e.sent);
      if (std::string_view(head).find('\n') != std::string_view::npos) {  // libcurl itself refuses a bare status line
        EXPECT_NE(std::string(e.what()).find("closed before the reply's head was complete"), std::string::npos)
            << e.what();
      }
    }
    EXPECT_FALSE(headers_seen) << head;
    // The same cut head must fail through the call without callbacks too; the peer answers this
    // second connection in the same way.
    EXPECT_THROW(client.send(req), vk::TransportError) << head;
  }
  // The same head completed is a reply (with an empty body).
  RawPeer whole([](int fd) { write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
  Client client;
  Request req;
  req.url = whole.url();
  EXPECT_EQ(client.send(req).status, 200);
}

TEST(HttpClient, RedirectsAreNotFollowedUnlessAsked) {
  LoopbackServer s;
  std::atomic<int> target_hits{0};
  s.server.Get("/from", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to", 302); });
  s.server.Get("/to", [&](const httplib::Request&, httplib::Response& res) {
    ++target_hits;
    res.set_content("arrived", "text/plain");
  });
  s.start();
  Client client;
  Request req;
  req.url = s.url("/from");
  Response r = client.send(req);
  EXPECT_EQ(r.status, 302);
  ASSERT_NE(r.header("Location"), nullptr);
  EXPECT_EQ(*r.header("Location"), "/to");
  // The counter shows from the server's side that /to was never asked for, which the 302 alone
  // would not prove.
  EXPECT_EQ(target_hits, 0);

  req.follow_redirects = true;
  r = client.send(req);
  EXPECT_EQ(r.status, 200);
  // Must be the final reply's phrase, not the one that came with the 302.
  EXPECT_EQ(r.reason, "OK");
  EXPECT_EQ(r.body, "arrived");
  EXPECT_EQ(r.header("Location"), nullptr) << "headers are those of the final reply";
  EXPECT_EQ(target_hits, 1);
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
  Client client;
  Request req;
  // libcurl can read file: URLs by itself, so the client has to restrict the schemes or a URL
  // could open local files.
  req.url = "file:///etc/hostname";
  EXPECT_THROW(client.send(req), vk::TransportError);
}

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  // Bytes other than letters, digits and "-._~" become a percent sign and two upper-case hex
  // digits, one escape per byte, so a two-byte UTF-8 letter gives two. The last input states its
  // length because the NUL at its start would otherwise end the string.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c=d/e?", "a%20b%26c%3Dd%2Fe%3F"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string("\0+", 2), "%00%2B"},
  };
  for (const auto& c : cases) EXPECT_EQ(vk::http::percent_encode(c.in), c.out) << c.in;
}

}  // namespace
