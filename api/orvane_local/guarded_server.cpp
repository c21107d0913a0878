/*
 * Takes over each accepted connection from httplib on a pool worker. The peer's address must first
 * win a slot in a shared, mutex-guarded count; without one it gets a 503. Requests are then read
 * through a stream whose waits are cut at a deadline, which is set before each request and lifted
 * once its head is parsed. The loop ends on a failure, a close, a late head or an unread body. The
 * socket is then drained and closed, and only after that is the slot given back.
 */
#include "guarded_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vk::orvane_local {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The numeric flags avoid a name lookup, which could block the worker. On failure the result is
// empty and `port` keeps its value.
std::string numeric_host(const sockaddr_storage& addr, socklen_t len, int* port) {
  char host[NI_MAXHOST] = "";
  char serv[NI_MAXSERV] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "";
  }
  if (port) *port = std::atoi(serv);
  return host;
}

std::string peer_of(int fd, int* port = nullptr) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // Connections whose peer cannot be read share the empty name, and so one common count in
  // `take_slot`.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  return numeric_host(addr, len, port);
}

// The socket as httplib reads and writes it, with one addition: while a request's head
// is awaited, no wait may run past the head's deadline.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int fd, milliseconds read_timeout, milliseconds write_timeout)
      : fd_(fd), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  void arm(Clock::time_point deadline) {
    deadline_ = deadline;
    armed_ = true;
  }
  void disarm() { armed_ = false; }
  // Whether a wait ran into the head's deadline.
  bool head_late() const { return late_; }

  // Waits up to `keep_alive` for the first byte of the next request.
  bool wait_for_request(milliseconds keep_alive) const { return buffered() > 0 || wait(POLLIN, keep_alive); }

  bool is_readable() const override { return buffered() > 0 || wait(POLLIN, read_timeout_); }
  bool is_writable() const override { return wait(POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    // The socket is read only when the buffer is empty. Bytes beyond the current request stay here
    // for the next one, which is why one stream must serve the whole connection.
    if (buffered() == 0) {
      if (!wait(POLLIN, read_timeout_)) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    // May give fewer bytes than asked: with 100 buffered and 300 wanted, it returns 100 without
    // waiting for more.
    const size_t take = std::min(size, buffered());
    std::memcpy(ptr, buffer_ + begin_, take);
    begin_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // The count can be less than `size` when the socket takes only part of the data.
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { ip = peer_of(fd_, &port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = numeric_host(addr, len, &port);
  }
  socket_t socket() const override { return fd_; }

 private:
  size_t buffered() const { return end_ - begin_; }

  bool wait(short events, milliseconds limit) const {
    for (;;) {
      milliseconds left = limit;
      if (armed_) {
        // The nearer limit wins: with a 5000 ms read timeout and 1200 ms left to the deadline,
        // poll waits 1200 ms. The deadline is a fixed moment, so neither single bytes nor signals
        // push it back.
        left = std::min(left, std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now()));
        if (left.count() <= 0) {
          late_ = true;  // the head is late: the connection ends
          return false;
        }
      }
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }

  int fd_;
  milliseconds read_timeout_, write_timeout_;
  bool armed_ = false;
  // Mutable because `wait` sets it on behalf of the const readiness checks.
  mutable bool late_ = false;
  Clock::time_point deadline_{};
  char buffer_[4096];
  size_t begin_ = 0, end_ = 0;
};

// Ends a connection whose peer may still be sending: the reply is out, so stop writing,
// read and drop what is in flight for a moment (a reset could otherwise discard the
// reply before the peer read it), then close.
void close_lingering(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[16384];
  size_t dropped = 0;
  const auto until = Clock::now() + milliseconds(500);
  // Stops at 1 MiB or 500 ms, whichever comes first, so a peer that keeps sending cannot hold the
  // worker. 64 full reads of 16384 bytes reach the size limit.
  while (dropped < (1u << 20)) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Microseconds are cut to whole milliseconds: 5 s and 250999 us give 5250 ms.
milliseconds as_ms(time_t sec, time_t usec) { return milliseconds(sec * 1000 + usec / 1000); }

}  // namespace

GuardedServer::GuardedServer(ConnectionLimits limits, std::function<bool(const httplib::Request&)> ends_connection)
    : limits_(limits), ends_connection_(std::move(ends_connection)) {
  const size_t threads = limits_.threads;
  // The count is captured by value, so the factory does not depend on this object. httplib takes
  // ownership of the pool it returns.
  new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
}

void GuardedServer::raise_backlog() {
  socket_t sock = svr_sock_;
  if (sock != INVALID_SOCKET) ::listen(sock, limits_.backlog);  // a second listen() only resizes the queue
}

bool GuardedServer::take_slot(const std::string& client) {
  std::lock_guard lock(slots_mutex_);
  // Creates a zero count for a new address. The reference is used only under the lock.
  size_t& open = open_by_client_[client];
  if (open >= limits_.per_client) return false;
  ++open;
  return true;
}

void GuardedServer::give_back_slot(const std::string& client) {
  std::lock_guard lock(slots_mutex_);
  auto it = open_by_client_.find(client);
  // Dropping the entry at zero keeps the map to addresses that have connections open, instead of
  // growing with each one ever seen.
  if (it != open_by_client_.end() && --it->second == 0) open_by_client_.erase(it);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  const std::string client = peer_of(sock);
  if (!take_slot(client)) {
    const std::string body = R"({"error": "too many connections from this address; retry later"})";
    const std::string busy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::send(sock, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // The refused client may already have sent its request, and closing with those bytes unread
    // could reset the connection and lose the 503. No slot was taken, so none is given back.
    close_lingering(sock);
    return false;
  }

  DeadlineStream stream(sock, as_ms(read_timeout_sec_, read_timeout_usec_),
                        as_ms(write_timeout_sec_, write_timeout_usec_));
  const milliseconds keep_alive = as_ms(keep_alive_timeout_sec_, 0);
  bool ret = false;
  bool body_unread = false;
  // The listening socket is checked each round, so a stopped server also ends connections that are
  // being kept alive. On the last permitted round `left == 1` asks httplib to close after the
  // reply.
  for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    // Set before the wait, so idle time counts against the head: with a 10 s limit, a first byte
    // after 4 s leaves 6 s for the rest.
    stream.arm(Clock::now() + limits_.head_timeout);
    if (!stream.wait_for_request(keep_alive)) break;
    bool connection_closed = false;
    ret = process_request(stream, left == 1, connection_closed, [&](httplib::Request& req) {
      // Runs once the head is parsed and before the body is read. From here only the ordinary read
      // timeout applies, so a long upload is not cut by the head's deadline.
      stream.disarm();
      body_unread = ends_connection_ && ends_connection_(req);
    });
    if (!ret || connection_closed || body_unread || stream.head_late()) break;
  }
  close_lingering(sock);
  // Released after the close, so a connection still being drained counts against its address. The
  // name was saved at the start because a closed socket can no longer tell its peer.
  give_back_slot(client);
  return ret;
}

}  // namespace vk::orvane_local
