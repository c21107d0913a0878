// Test-only: a file server on raw sockets that honours ranges (206 from the offset on)
// and ends each connection exactly as planned: at a chosen byte of the file, in one of
// several ways. It records the Range header of every request.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vk/testing/common/raw_peer.h"

namespace vk::reader_download::testing {

// How a connection ends early.
enum class Cut {
  Fin,             // Content-Length announced, then an orderly close before the end
  Reset,           // Content-Length announced, then a reset (unsent bytes are lost)
  CloseDelimited,  // no Content-Length: the close looks like the end of the body
  InHead,          // the connection closes in the middle of the status line and headers
};

inline const char* name_of(Cut c) {
  switch (c) {
    case Cut::Fin: return "orderly close";
    case Cut::Reset: return "reset";
    case Cut::CloseDelimited: return "close-delimited body";
    case Cut::InHead: return "cut in the head";
  }
  return "?";
}

class CuttingFileServer {
 public:
  explicit CuttingFileServer(std::string body) : body_(std::move(body)) {
    listen_fd_ = vk::http::testing::listen_on_loopback(port_);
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
      const std::string head = vk::http::testing::read_request_head(fd);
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
      vk::http::testing::write_all(fd, std::string_view(reply_head).substr(0, reply_head.size() / 2));
      return;
    }
    vk::http::testing::write_all(fd, reply_head);
    const int64_t end = plan ? std::clamp(plan->at, from, size) : size;
    for (int64_t pos = from; pos < end;) {
      size_t n = static_cast<size_t>(std::min<int64_t>(end - pos, 65536));
      vk::http::testing::write_all(fd, std::string_view(body_).substr(static_cast<size_t>(pos), n));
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

}  // namespace vk::reader_download::testing
