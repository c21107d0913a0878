// What the server keeps of each open connection, beyond what libmicrohttpd bounds itself:
// how long its current request head has been arriving (a client that trickles header
// bytes, each within the idle limit, is cut off once the head's total time passes), and
// how many connections each client address holds.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace vk::serve::detail {

class ConnectionWatch {
 public:
  // One open connection; the watch owns it from opened() to closed().
  struct Entry {
    int fd = -1;
    std::string client;  // the address, without the port
    // When the head now arriving began (steady-clock nanoseconds); 0 while none is.
    std::atomic<int64_t> head_since{0};
  };

  // Heads must be complete within `head_limit`; a client address other than loopback
  // holds at most `per_client` connections (0: no bound).
  ConnectionWatch(std::chrono::milliseconds head_limit, unsigned per_client);
  ~ConnectionWatch();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  // For the accept policy: whether a new connection from this address may open.
  bool admits(const sockaddr* address) const;

  Entry* opened(int fd, const sockaddr* address);
  void closed(Entry* entry);
  // The head of a request is in (the request's first callback).
  static void head_complete(Entry* entry) { entry->head_since.store(0, std::memory_order_relaxed); }
  // A request is over: the connection now waits for the next head.
  static void awaiting_head(Entry* entry);

 private:
  void sweep();

  const std::chrono::milliseconds head_limit_;
  const unsigned per_client_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::set<Entry*> open_;
  std::map<std::string, unsigned> per_address_;
  bool closing_ = false;
  std::thread sweeper_;
};

// The address of a socket address, without the port ("" when it is neither IPv4 nor IPv6);
// IPv4 addresses mapped into IPv6 are given as IPv4.
std::string address_text(const sockaddr* address);

}  // namespace vk::serve::detail
