// Search and recall over HTTP from `vossikin serve` under load, against its two peers,
// measured in one run:
//   the same questions asked of `vossikin search` as one process per query (what every
//   command-line call pays: start, open the pack, search, exit), and
//   nginx serving a small static file on the same machine, with as many workers as the
//   server has threads (the ceiling of an HTTP round trip here).
// Closed-loop clients, each on its own keep-alive connection (a process per query: one
// process at a time per client), for 1, 16 and 64 clients. Prints requests per second and
// the p50/p99 latency of each, and the throughput ratios.
//   vk-bench-serve [PACK] [seconds per level]     (default: build/demo/kernel-docs.vkn, 4)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "vk/fs.h"
#include "vk/testing/reader_download/nginx_peer.h"
#include "vk/testing/serve/serve_process.h"
#include "vk/version.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Figures {
  double rps = 0, p50_ms = 0, p99_ms = 0;
  long errors = 0;
};

std::string percent_encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// One keep-alive HTTP/1.1 connection that sends GETs and reads replies with a length.
class Connection {
 public:
  explicit Connection(int port) : port_(port) { open(); }
  ~Connection() { ::close(fd_); }
  // The status of the reply, or 0 when the exchange failed. A kept connection the server
  // has closed in the meantime (nginx ends one after 100 requests) is opened anew once.
  int get(const std::string& target) {
    const int status = exchange(target);
    return status ? status : exchange(target);
  }

 private:
  int exchange(const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return reopen();
    buffer_.clear();
    size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return reopen();
    const int status = std::atoi(buffer_.c_str() + 9);
    size_t length = 0;
    const size_t at = lower(buffer_.substr(0, head_end)).find("\r\ncontent-length:");
    if (at != std::string::npos) length = std::strtoul(buffer_.c_str() + at + 17, nullptr, 10);
    while (buffer_.size() < head_end + 4 + length)
      if (!fill()) return reopen();
    return status;
  }

  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  void open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  int reopen() {
    ::close(fd_);
    open();
    return 0;
  }
  bool fill() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int port_;
  int fd_ = -1;
  std::string buffer_;
};

// `clients` threads run `one(client, i)` in a closed loop for `seconds`; each call's time
// counts, a false result as an error.
Figures load(int clients, double seconds, const std::function<bool(int client, long i)>& one,
             const std::function<void(int client)>& prepare = {}) {
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<long> errors{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      if (prepare) prepare(c);
      while (!go) std::this_thread::yield();
      const auto end = Clock::now() + std::chrono::duration<double>(seconds);
      for (long i = c; Clock::now() < end; i += clients) {
        const auto begin = Clock::now();
        if (!one(c, i)) ++errors;
        latencies[static_cast<size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // connections made
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  if (all.empty()) return f;
  f.rps = static_cast<double>(all.size()) / elapsed;
  f.p50_ms = all[all.size() / 2];
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.errors = errors;
  return f;
}

Figures http_load(int port, int clients, double seconds, const std::vector<std::string>& targets) {
  std::vector<std::unique_ptr<Connection>> connections(static_cast<size_t>(clients));
  return load(
      clients, seconds,
      [&](int c, long i) {
        return connections[static_cast<size_t>(c)]->get(targets[static_cast<size_t>(i) % targets.size()]) == 200;
      },
      [&](int c) { connections[static_cast<size_t>(c)] = std::make_unique<Connection>(port); });
}

// `vossikin search PACK QUESTION --json`, output discarded; true when it exits with 0.
bool search_process(const std::string& vossikin, const std::string& pack, const std::string& question) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {vossikin, "search", pack, question, "--json"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int spawned = posix_spawn(&pid, vossikin.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void row(const std::string& what, int clients, const Figures& f) {
  std::printf("%-34s %4d %10.1f %9.2f %9.2f %7ld\n", what.c_str(), clients, f.rps, f.p50_ms, f.p99_ms, f.errors);
  std::fflush(stdout);
}

}  // namespace

constexpr const char* kUsage =
    "Usage: vk-bench-serve [PACK] [SECONDS_PER_LEVEL]\n"
    "Loads `vossikin serve` with concurrent clients against a process per query and nginx.\n";

int main(int argc, char** argv) {
  if (vk::answer_help_or_version(argc, argv, "vk-bench-serve", kUsage)) return 0;
  const stdfs::path pack = stdfs::absolute(argc > 1 ? argv[1] : "build/demo/kernel-docs.vkn");
  const double seconds = argc > 2 ? std::atof(argv[2]) : 4.0;
  if (!stdfs::exists(pack)) {
    std::cerr << "vk-bench-serve: no pack at " << pack << " (scripts/demo-pack builds the kernel-documentation pack)\n";
    return 2;
  }
  // The questions of the retrieval-quality set, and phrases from them for recall.
  std::vector<std::string> questions;
  std::ifstream tsv(std::string(VK_SOURCE_DIR) + "/bench/quality/kernel-docs-questions.tsv");
  for (std::string line; std::getline(tsv, line);)
    if (!line.empty() && line[0] != '#') questions.push_back(line.substr(0, line.find('\t')));
  std::vector<std::string> search_targets, best_targets, recall_targets;
  for (const auto& q : questions) {
    search_targets.push_back("/api/search?k=5&q=" + percent_encoded(q));
    best_targets.push_back("/api/search?k=5&rank=best&q=" + percent_encoded(q));
    const size_t space = q.find(' ', q.find(' ') + 1);
    recall_targets.push_back("/api/recall?max_hits=5&q=" + percent_encoded(q.substr(0, space)));
  }

  vk::fs::TempDir work("vk_bench_serve_");
  vk::serve::testing::ServeProcess server(work.path() / "serve", {"--listen", "127.0.0.1:0", pack.string()});
  if (!server.started()) {
    std::cerr << "vk-bench-serve: the server did not start: " << server.wait_for_exit().err;
    return 1;
  }
  stdfs::create_directories(work.path() / "static");
  vk::fs::write_file(work.path() / "static" / "small.json", std::string(600, 'x'));
  // As many nginx workers as the server has request threads (one per core, 2 to 16).
  const int workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 16u));
  vk::testing::NginxPeer nginx(work.path() / "static", workers);
  // One best-passages search builds the stem index before anything is timed.
  {
    Connection warm(server.port());
    warm.get(best_targets[0]);
  }

  std::printf("%zu questions; %.1f s per level; pack %s\n", questions.size(), seconds, pack.c_str());
  std::printf("%-34s %4s %10s %9s %9s %7s\n", "target", "cl", "req/s", "p50 ms", "p99 ms", "errors");
  const std::string vossikin = std::string(VK_BIN_DIR) + "/vossikin";
  for (int clients : {1, 16, 64}) {
    const Figures search = http_load(server.port(), clients, seconds, search_targets);
    row("serve /api/search (keyword)", clients, search);
    row("serve /api/search (best)", clients, http_load(server.port(), clients, seconds, best_targets));
    row("serve /api/recall", clients, http_load(server.port(), clients, seconds, recall_targets));
    const Figures process = load(clients, seconds, [&](int, long i) {
      return search_process(vossikin, pack.string(), questions[static_cast<size_t>(i) % questions.size()]);
    });
    row("vossikin search, process per query", clients, process);
    const Figures ceiling = http_load(nginx.port(), clients, seconds, {"/small.json"});
    row("nginx, 600-byte static file", clients, ceiling);
    std::printf("  ratios at %d clients: serve/process-per-query %.1fx, serve/nginx %.3f\n", clients,
                process.rps > 0 ? search.rps / process.rps : 0.0, ceiling.rps > 0 ? search.rps / ceiling.rps : 0.0);
  }
  return 0;
}
