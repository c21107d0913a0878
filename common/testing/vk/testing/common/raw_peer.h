// Test-only: a raw TCP peer on 127.0.0.1 for replies no well-behaved server gives, and a
// port nothing listens on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace vk::http::testing {

// A listening TCP socket on 127.0.0.1 at a free port; gives the socket and sets `port`.
inline int listen_on_loopback(int& port, int backlog = 8) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, backlog);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// The request head on `fd`, up to and with its blank line, read a byte at a time so that
// nothing after it is consumed.
inline std::string read_request_head(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head.push_back(c);
  return head;
}

// Accepts connections one after another until destroyed; for each, reads the request
// head, runs `script` on the socket, then closes it.
class RawPeer {
 public:
  explicit RawPeer(std::function<void(int fd)> script) : script_(std::move(script)) {
    listen_fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        read_request_head(fd);
        script_(fd);
        ::close(fd);
      }
    });
  }
  ~RawPeer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
  }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + authority() + "/"; }

 private:
  std::function<void(int)> script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

inline void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// A port nothing listens on: bound once, then released.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace vk::http::testing
