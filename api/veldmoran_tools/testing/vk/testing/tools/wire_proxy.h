// Test-only: a loopback TCP relay that keeps a copy of every byte a client sends through
// it, and counts the connections it was given.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vk::tools::testing {

// One thread accepts connections and each accepted connection gets a relay thread of its own; the
// flag stopping_ ends them all.
class WireProxy {
 public:
  explicit WireProxy(int upstream_port) : upstream_port_(upstream_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system choose a free port; getsockname below finds out which one it was.
    sockaddr_in addr = loopback(0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
      throw std::runtime_error("WireProxy: cannot listen on loopback");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the listener and port are set and the members the threads use are already
    // constructed.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~WireProxy() {
    // The order matters: once the acceptor has been joined nothing adds to relays_, so the loop
    // can join them all. The listener is closed only when no thread polls it any more.
    stopping_ = true;
    acceptor_.join();
    for (auto& t : relays_) t.join();
    ::close(listener_);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Everything the clients sent, all connections laid end to end.
  std::string sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  int connections() const { return connections_; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms limit lets the loop look at stopping_ again; without it the destructor would
      // wait for a client that may never come.
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr = loopback(upstream_port_);
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(upstream);
        continue;
      }
      // Counted only once the upstream has accepted too, so a client turned away above does not
      // show in connections().
      ++connections_;
      relays_.emplace_back([this, client, upstream] { relay(client, upstream); });
    }
  }

  // Copies both ways until either side closes or the proxy stops.
  void relay(int client, int upstream) {
    char buf[16384];
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!stopping_) {
      if (::poll(fds, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        // A hang-up or error also goes on to recv, whose result of 0 or less then ends the relay.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
          break;
        }
        if (i == 0) {
          // Kept before it is forwarded, so whatever the upstream has received is already in
          // sent().
          std::lock_guard lock(mutex_);
          sent_.append(buf, static_cast<size_t>(n));
        }
        int to = i == 0 ? upstream : client;
        for (ssize_t off = 0; off < n;) {
          // send may take fewer bytes than offered, hence the loop over off. MSG_NOSIGNAL turns a
          // write to a closed peer into an error return instead of a SIGPIPE that would end the
          // test process.
          ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            // The break leaves only the sending loop; done carries the stop to the two loops
            // around it.
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    ::close(client);
    ::close(upstream);
  }

  int upstream_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // touched by the acceptor thread only, joined after it
  std::mutex mutex_;
  std::string sent_;
};

}  // namespace vk::tools::testing
