// The HTTP server in process, under many clients at once (run under ThreadSanitizer by
// scripts/test --tsan): quick replies, slow work replied whole, streams whose pieces
// arrive as they are sent, clients that leave in the middle of a stream, a full work
// queue answered with 503, and a stop while streams are in flight.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vk/serve/http_server.h"
#include "vk/testing/serve/serve_process.h"

namespace vk::serve {
namespace {

using Clock = std::chrono::steady_clock;
using testing::RawConnection;

// /quick answers at once; /whole after a short wait on a worker; /stream sends five
// pieces 30 ms apart, noting whether the client was still there for each.
struct Routes {
  std::atomic<int> pieces_refused{0};
  std::atomic<int> streams_started{0};
  std::atomic<int> streams_done{0};

  Outcome handle(const Request& r) {
    if (r.path == "/quick") return Outcome::respond({200, "text/plain", "quick", {}});
    if (r.path == "/whole")
      return Outcome::defer([](ReplyChannel& reply) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        reply.respond({200, "text/plain", "whole", {}});
      });
    if (r.path == "/stream")
      return Outcome::defer([this](ReplyChannel& reply) {
        ++streams_started;
        reply.begin_stream(200, "text/event-stream");
        for (int i = 0; i < 5; ++i) {
          if (!reply.send("data: piece " + std::to_string(i) + "\n\n")) ++pieces_refused;
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        reply.end_stream();
        ++streams_done;
      });
    return Outcome::respond({404, "text/plain", "none", {}});
  }
};

ServerOptions options_on_a_free_port() {
  ServerOptions o;
  o.port = 0;
  o.threads = 4;
  o.workers = 8;
  o.max_waiting_work = 64;
  o.grace_seconds = 10;
  return o;
}

TEST(HttpServerStress, ManyClientsQuickSlowAndStreamedAtOnce) {
  Routes routes;
  HttpServer server(options_on_a_free_port(), [&](const Request& r) { return routes.handle(r); });
  ASSERT_EQ(testing::first_client_request(server.port(), "/quick"), 200);
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", server.port());
      client.set_read_timeout(20, 0);
      for (int i = 0; i < 12; ++i) {
        const int kind = (c + i) % 3;
        auto r = client.Get(kind == 0 ? "/quick" : kind == 1 ? "/whole" : "/stream");
        if (!r || r->status != 200) {
          ++failures;
          continue;
        }
        if ((kind == 0 && r->body != "quick") || (kind == 1 && r->body != "whole")) ++failures;
        if (kind == 2 && r->body.find("data: piece 4\n\n") == std::string::npos) ++failures;
      }
    });
  }
  // Clients that leave in the middle of a stream.
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        RawConnection leaving(server.port());
        leaving.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
        leaving.read_all(std::chrono::milliseconds(40));
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);
  server.stop();
  EXPECT_GT(routes.streams_done, 0);
}

TEST(HttpServerStress, StreamedPiecesArriveAsTheyAreSent) {
  Routes routes;
  HttpServer server(options_on_a_free_port(), [&](const Request& r) { return routes.handle(r); });
  RawConnection c(server.port());
  c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  // Each piece comes 30 ms after the one before: reading for 15 ms at a time sees them
  // one by one, not all at the end.
  std::vector<std::string> reads;
  std::string all;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (all.find("data: piece 4") == std::string::npos && Clock::now() < deadline) {
    std::string got = c.read_all(std::chrono::milliseconds(15));
    if (!got.empty()) reads.push_back(got);
    all += got;
  }
  ASSERT_NE(all.find("data: piece 4"), std::string::npos) << all;
  EXPECT_NE(all.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_GE(reads.size(), 4u) << all;
}

TEST(HttpServerStress, AFullWorkQueueAnswers503AndStopLetsStreamsFinish) {
  Routes routes;
  ServerOptions o = options_on_a_free_port();
  o.workers = 1;
  o.max_waiting_work = 1;
  HttpServer server(o, [&](const Request& r) { return routes.handle(r); });
  std::vector<std::unique_ptr<RawConnection>> streams;
  auto open_stream = [&] {
    streams.push_back(std::make_unique<RawConnection>(server.port()));
    streams.back()->send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  };
  // The first stream runs on the one worker before the others arrive; of the next three,
  // whichever the server reads first waits, and the other two are refused at once.
  open_stream();
  for (int i = 0; i < 500 && routes.streams_started == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(routes.streams_started, 1);
  for (int i = 0; i < 3; ++i) {
    open_stream();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::string> got(streams.size());
  int busy = 0;
  for (size_t i = 1; i < streams.size(); ++i) {
    got[i] = streams[i]->read_all(std::chrono::milliseconds(300));
    busy += got[i].rfind("HTTP/1.1 503", 0) == 0 && got[i].find("Retry-After: 5") != std::string::npos;
  }
  EXPECT_EQ(busy, 2);
  std::thread stopper([&] { server.stop(); });
  for (size_t i = 0; i < streams.size(); ++i) got[i] += streams[i]->read_all(std::chrono::seconds(3));
  stopper.join();
  int finished = 0;
  for (const std::string& reply : got) finished += reply.find("data: piece 4") != std::string::npos;
  EXPECT_NE(got[0].find("data: piece 4"), std::string::npos) << got[0];
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(routes.streams_done, 2);
}

}  // namespace
}  // namespace vk::serve
