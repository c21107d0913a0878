// Test peers for the HTTP reader: an OpenAI-compatible model server on loopback that
// records every request, and a raw TCP peer for misbehaviour no real server shows.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vk/testing/common/raw_peer.h"

namespace vk::llm::testing {

struct RecordedRequest {
  std::string method;
  std::string path;  // as sent, query included
  std::string body;
  httplib::Headers headers;
};

struct Reply {
  int status = 200;
  std::string body;
  bool hang = false;  // never answer (until the server stops)
};

class ModelServer {
 public:
  ModelServer() {
    models_.body = R"({"object": "list", "data": [{"id": "phi-4", "object": "model"}]})";
    chat_.body = R"({"choices": [{"index": 0, "message": {"role": "assistant", "content": "  The answer.\n"}}]})";
    server_.set_keep_alive_max_count(1);
    // One handler body serves both routes. The pointer to member is followed at each request, so a
    // models() or chat() call changes later answers without registering a route again.
    auto record_and_reply = [this](const Reply ModelServer::*which) {
      return [this, which](const httplib::Request& req, httplib::Response& res) {
        Reply reply;
        {
          std::unique_lock lock(mutex_);
          requests_.push_back({req.method, req.target, req.body, req.headers});
          reply = this->*which;
          if (reply.hang) {
            // wait_for gives up the mutex while it sleeps, so the test can still call requests()
            // during a hang. The wait ends after 20 seconds at the latest.
            cv_.wait_for(lock, std::chrono::seconds(20), [this] { return stopping_; });
            return;
          }
        }
        res.status = reply.status;
        res.set_content(reply.body, "application/json");
      };
    };
    server_.Get(R"(/v1/models)", record_and_reply(&ModelServer::models_));
    server_.Post(R"(/v1/chat/completions)", record_and_reply(&ModelServer::chat_));
    // Binding before the thread starts fixes port_ for base() and origin(). The wait for
    // is_running() below keeps a quick destructor from calling stop() before the server listens.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ModelServer() {
    {
      // The flag is set under the mutex so that a hanging handler cannot miss it between its check
      // and its sleep. Handlers are woken before join(), which would otherwise sit out their 20
      // seconds.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void models(int status, std::string body, bool hang = false) {
    std::lock_guard lock(mutex_);
    models_ = {status, std::move(body), hang};
  }
  void chat(int status, std::string body, bool hang = false) {
    std::lock_guard lock(mutex_);
    chat_ = {status, std::move(body), hang};
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<RecordedRequest> chat_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Reply models_;
  Reply chat_;
  std::vector<RecordedRequest> requests_;
};

using vk::http::testing::write_all;

// Content-Length is the body's size in bytes: a body of "{}" gives 2.
inline std::string http_reply(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Serves one connection per script, in order (each after reading the whole request), then
// stops listening: later connections are refused.
class ScriptedPeer {
 public:
  using Script = std::function<void(int fd, const std::string& request)>;

  explicit ScriptedPeer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    listen_fd_ = vk::http::testing::listen_on_loopback(port_);
    // The thread gets the descriptor by value, since listen_fd_ is shared with the destructor and
    // may only be touched under the mutex.
    thread_ = std::thread([this, lfd = listen_fd_] {
      for (size_t i = 0; i < scripts_.size(); ++i) {
        int fd = ::accept(lfd, nullptr, nullptr);
        if (fd < 0) return;
        if (i + 1 == scripts_.size()) stop_listening();  // before replying: later connects are refused
        scripts_[i](fd, read_request(fd));
        ::close(fd);
      }
    });
  }
  ~ScriptedPeer() {
    {
      std::lock_guard lock(mutex_);
      // Shutdown wakes a thread blocked in accept(). Closing waits until after join(), so the
      // descriptor number cannot be reused while the thread still holds it.
      if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    }
    thread_.join();
    stop_listening();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  // Called by the peer's thread before the last script and again by the destructor; the -1 turns
  // the second call into a no-op.
  void stop_listening() {
    std::lock_guard lock(mutex_);
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
  }
  friend class SerialPeer;
  static std::string read_request(int fd) {
    std::string data;
    char buf[4096];
    // npos means the end of the headers has not been seen yet. Headers ending at offset 50 with
    // Content-Length 10 make it 50 + 4 + 10 = 64; without that header the request ends at the
    // blank line.
    size_t need = std::string::npos;
    while (data.size() < need) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      size_t head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos && need == std::string::npos) {
        size_t length = 0;
        std::string head = data.substr(0, head_end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (size_t at = head.find("content-length:"); at != std::string::npos) {
          length = std::stoul(head.substr(at + 15));
        }
        need = head_end + 4 + length;
      }
    }
    return data;
  }

  std::vector<Script> scripts_;
  std::mutex mutex_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Answers every connection in turn with `reply(request)` until destroyed. Plain sockets
// only, so ThreadSanitizer sees every access (the system's cpp-httplib is not instrumented).
class SerialPeer {
 public:
  using ReplyFn = std::function<std::string(const std::string& request)>;

  explicit SerialPeer(ReplyFn reply) : reply_(std::move(reply)) {
    listen_fd_ = vk::http::testing::listen_on_loopback(port_, 64);
    // Connections are answered one at a time on this thread, so state that reply_ shares with the
    // test needs its own synchronisation.
    thread_ = std::thread([this, lfd = listen_fd_] {
      for (;;) {
        int fd = ::accept(lfd, nullptr, nullptr);
        if (fd < 0) return;
        write_all(fd, reply_(ScriptedPeer::read_request(fd)));
        ::close(fd);
      }
    });
  }
  ~SerialPeer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  ReplyFn reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A port nothing listens on.
inline int closed_port() { return vk::http::testing::free_port(); }

}  // namespace vk::llm::testing
