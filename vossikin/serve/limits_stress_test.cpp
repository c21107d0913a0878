// The server's limits in process (also under ThreadSanitizer, label "stress"): searches,
// recalls and figures held past their time limit are answered 503 at the limit while other
// requests go on, and a figure still queued at its limit never runs; a client trickling its request head is cut off
// once the head's total time passes; connections per client address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "connection_watch.h"
#include "vk/json.h"
#include "vk/serve/api.h"
#include "vk/testing/serve/serve_process.h"

namespace vk::serve {
namespace {

using Clock = std::chrono::steady_clock;
using testing::RawConnection;
using namespace std::chrono_literals;

// Packs whose searches, recalls and figures wait until the gate opens, counting the calls.
class GatedPacks : public Packs {
 public:
  GatedPacks() { info_.push_back({"gated", {}, false}); }
  const std::vector<PackInfo>& packs() const override { return info_; }
  std::vector<FromPack<vk::realm::Passage>> search(const std::string& q, int, vk::realm::Ranking) const override {
    ++searches;
    pass();
    return {{"gated", {"Found " + q, 1, "text"}}};
  }
  std::vector<FromPack<vk::shard::RecallHit>> recall(const std::string&, int) const override {
    ++recalls;
    pass();
    return {};
  }
  std::vector<std::string> figures_for(const std::string&, const std::string&) const override { return {}; }
  FigureLookup figure(const std::string&, const std::string&, uint64_t) const override {
    ++figures;
    pass();
    return {};
  }

  void open() {
    {
      std::lock_guard hold(lock_);
      open_ = true;
    }
    wake_.notify_all();
  }
  mutable std::atomic<int> searches{0}, recalls{0}, figures{0};

 private:
  void pass() const {
    std::unique_lock hold(lock_);
    wake_.wait(hold, [this] { return open_; });
  }
  std::vector<PackInfo> info_;
  mutable std::mutex lock_;
  mutable std::condition_variable wake_;
  bool open_ = false;
};

ServerOptions on_a_free_port(unsigned threads) {
  ServerOptions o;
  o.port = 0;
  o.threads = threads;
  return o;
}

TEST(ServeLimits, WorkPastItsTimeLimitIs503AtTheLimitWhileOthersAreServed) {
  GatedPacks packs;
  Answers answers(packs, [] { return std::unique_ptr<vk::llm::Reader>(); });
  ApiLimits limits;
  limits.time_limit = 300ms;
  Api api(packs, answers, limits);
  // Four request threads, two of them held by a search and a recall; four request
  // workers, all held by figures, with a fifth figure waiting for one.
  HttpServer server(on_a_free_port(4), [&](const Request& r) { return api.handle(r); });
  auto get = [&](const std::string& path) -> std::tuple<int, std::string, Clock::duration> {
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(10, 0);
    const auto begin = Clock::now();
    auto r = c.Get(path);
    if (!r) return {0, "", Clock::now() - begin};
    return {r->status, r->body, Clock::now() - begin};
  };
  ASSERT_EQ(testing::first_client_request(server.port(), "/api/packs"), 200);
  std::vector<std::pair<std::string, std::future<std::tuple<int, std::string, Clock::duration>>>> held;
  for (const char* path : {"/api/search?q=mill", "/api/recall?q=mill"}) {
    held.emplace_back(std::string(path).substr(5, 6), std::async(std::launch::async, get, path));
    std::this_thread::sleep_for(20ms);  // each on a thread of its own
  }
  for (int i = 0; i < 5; ++i) held.emplace_back("figure", std::async(std::launch::async, get, "/api/figure/f"));
  std::this_thread::sleep_for(50ms);
  // Requests that need no worker are answered meanwhile, on the threads left.
  auto [packs_status, packs_body, packs_took] = get("/api/packs");
  EXPECT_EQ(packs_status, 200);
  EXPECT_LT(packs_took, 250ms);

  for (auto& [what, reply] : held) {
    SCOPED_TRACE(what);
    auto [status, body, took] = reply.get();
    EXPECT_EQ(status, 503);
    EXPECT_EQ(vk::json::parse_strict(body)["error"],
              "the " + what + " took longer than this server's limit of 300 ms and was stopped");
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
  }
  EXPECT_EQ(packs.searches, 1);
  EXPECT_EQ(packs.recalls, 1);
  EXPECT_EQ(packs.figures, 4);  // the fifth waited for a worker
  packs.open();
  // The held work ends on its own and its replies are dropped; the waiting figure,
  // answered already, never runs.
  auto [status, body, took] = get("/api/search?q=late");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(vk::json::parse_strict(body)[0]["doc"], "Found late");
  EXPECT_EQ(std::get<0>(get("/api/figure/f")), 404);
  EXPECT_EQ(packs.searches, 2);
  EXPECT_EQ(packs.recalls, 1);
  EXPECT_EQ(packs.figures, 5);
}

TEST(ServeLimits, AClientTricklingItsHeadIsCutOffWhileOthersAreServed) {
  ServerOptions o = on_a_free_port(2);
  o.head_time_limit = 1000ms;  // the idle limit (15 s) never comes into it
  HttpServer server(o, [](const Request&) { return Outcome::respond({200, "text/plain", "quick", {}}); });

  // One header byte every 100 ms: each well within the idle limit.
  RawConnection trickling(server.port());
  ASSERT_TRUE(trickling.connected());
  std::atomic<bool> cut{false};
  std::thread sender([&] {
    trickling.send("GET /quick HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    for (int i = 0; i < 60 && !cut; ++i) {
      std::this_thread::sleep_for(100ms);
      trickling.send("a");
    }
  });
  // A head that takes a while, but less than the limit in all, is answered.
  RawConnection slow_but_in_time(server.port());
  std::thread slow_sender([&] {
    for (const char* piece : {"GET /quick HTTP/1.1\r\n", "Host: x\r\n", "X-Part: y\r\n", "\r\n"}) {
      slow_but_in_time.send(piece);
      std::this_thread::sleep_for(150ms);
    }
  });
  // Others are served all along.
  const auto begin = Clock::now();
  httplib::Client c("127.0.0.1", server.port());
  int served = 0;
  while (Clock::now() - begin < 800ms) {
    const auto asked = Clock::now();
    auto r = c.Get("/quick");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "quick");
    EXPECT_LT(Clock::now() - asked, 200ms);
    ++served;
  }
  EXPECT_GT(served, 5);
  slow_sender.join();
  EXPECT_EQ(slow_but_in_time.read_all(2s).rfind("HTTP/1.1 200", 0), 0u);

  const std::string reply = trickling.read_all(5s);  // until the server ends the connection
  const auto took = Clock::now() - begin;
  cut = true;
  sender.join();
  EXPECT_EQ(reply, "");  // no reply: its head never came
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);
}

sockaddr_storage address_of(const std::string& text) {
  sockaddr_storage a{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else {
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr), 1) << text;
    v6->sin6_family = AF_INET6;
  }
  return a;
}

TEST(ServeLimits, ConnectionsPerClientAddressWithLoopbackExempt) {
  auto sa = [](const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); };
  const auto client = address_of("10.1.2.3"), mapped = address_of("::ffff:10.1.2.3"), other = address_of("10.1.2.4");
  const auto loopback = address_of("127.0.0.1"), loopback6 = address_of("::1");
  EXPECT_EQ(detail::address_text(sa(mapped)), "10.1.2.3");
  EXPECT_EQ(detail::address_text(sa(loopback6)), "::1");

  detail::ConnectionWatch watch(1h, 2);
  auto* first = watch.opened(-1, sa(client));
  EXPECT_TRUE(watch.admits(sa(client)));
  auto* second = watch.opened(-1, sa(mapped));  // the same client over IPv6
  EXPECT_FALSE(watch.admits(sa(client)));
  EXPECT_FALSE(watch.admits(sa(mapped)));
  EXPECT_TRUE(watch.admits(sa(other)));
  std::vector<detail::ConnectionWatch::Entry*> proxied;
  for (int i = 0; i < 5; ++i) proxied.push_back(watch.opened(-1, sa(loopback)));
  EXPECT_TRUE(watch.admits(sa(loopback)));
  EXPECT_TRUE(watch.admits(sa(loopback6)));
  watch.closed(first);
  EXPECT_TRUE(watch.admits(sa(client)));
  watch.closed(second);
  for (auto* e : proxied) watch.closed(e);

  detail::ConnectionWatch unbounded(1h, 0);
  for (int i = 0; i < 3; ++i) unbounded.opened(-1, sa(client));  // freed by the watch
  EXPECT_TRUE(unbounded.admits(sa(client)));
}

}  // namespace
}  // namespace vk::serve
