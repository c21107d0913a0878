/*
 * Bounds how long a request head may take to arrive and counts open connections by client address.
 * Each connection gets an entry in opened(), which the request callbacks stamp through its atomic
 * head_since and closed() frees. A sweeper thread walks the entries and shuts down sockets whose
 * stamp is too old. The mutex guards the set and the counts, while the stamps change without it.
 */
#include "connection_watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "vk/serve/http_server.h"

namespace vk::serve::detail {

namespace {

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (!address) return "";
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
  }
  return text;
}

// sweeper_ is declared last, so the lock, the set and closing_ exist before its thread starts.
ConnectionWatch::ConnectionWatch(std::chrono::milliseconds head_limit, unsigned per_client)
    : head_limit_(head_limit), per_client_(per_client), sweeper_([this] { sweep(); }) {}

ConnectionWatch::~ConnectionWatch() {
  {
    std::lock_guard hold(lock_);
    closing_ = true;
  }
  wake_.notify_all();
  // The join comes before the deletes because sweep() reads the entries.
  sweeper_.join();
  for (Entry* entry : open_) delete entry;
}

bool ConnectionWatch::admits(const sockaddr* address) const {
  if (per_client_ == 0) return true;
  const std::string client = address_text(address);
  // Loopback is exempt: a reverse proxy on this machine brings every client through it.
  if (is_loopback_address(client)) return true;
  std::lock_guard hold(lock_);
  auto it = per_address_.find(client);
  // With per_client_ 2, counts of 0 and 1 admit and 2 refuses.
  return it == per_address_.end() || it->second < per_client_;
}

ConnectionWatch::Entry* ConnectionWatch::opened(int fd, const sockaddr* address) {
  auto* entry = new Entry;
  entry->fd = fd;
  entry->client = address_text(address);
  // Timing starts at the opening, so a client that sends nothing is cut off too.
  entry->head_since.store(steady_now_ns(), std::memory_order_relaxed);
  std::lock_guard hold(lock_);
  open_.insert(entry);
  ++per_address_[entry->client];
  return entry;
}

void ConnectionWatch::closed(Entry* entry) {
  {
    std::lock_guard hold(lock_);
    open_.erase(entry);
    auto it = per_address_.find(entry->client);
    // Dropping zero counts keeps the map to addresses with open connections.
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  }
  delete entry;
}

void ConnectionWatch::awaiting_head(Entry* entry) {
  entry->head_since.store(steady_now_ns(), std::memory_order_relaxed);
}

void ConnectionWatch::sweep() {
  // A 2 s limit is checked every 500 ms, a 10 s one every 1000 ms; a head can overrun by about one
  // interval.
  const auto every = std::clamp(head_limit_ / 4, std::chrono::milliseconds(20), std::chrono::milliseconds(1000));
  const int64_t limit_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(head_limit_).count();
  std::unique_lock hold(lock_);
  while (!wake_.wait_for(hold, every, [this] { return closing_; })) {
    const int64_t now = steady_now_ns();
    for (Entry* entry : open_) {
      const int64_t since = entry->head_since.load(std::memory_order_relaxed);
      // Ending the socket's traffic (not closing it) lets the connection's own thread see
      // the end and close it; the entry, and so the descriptor, is still the connection's
      // while the lock is held.
      if (since != 0 && now - since > limit_ns) {
        ::shutdown(entry->fd, SHUT_RDWR);
        // Zero keeps later passes from shutting the same socket down again.
        entry->head_since.store(0, std::memory_order_relaxed);
      }
    }
  }
}

}  // namespace vk::serve::detail
