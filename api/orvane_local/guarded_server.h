// An httplib server that a few hostile clients cannot starve: each request's head must
// arrive within a time limit, one client address holds a bounded number of connections,
// and the listen backlog is raised above the library's five.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace vk::orvane_local {

struct ConnectionLimits {
  // From the moment the server waits for a request to the end of its head.
  std::chrono::milliseconds head_timeout{10000};
  // Connections open at once from one client address; more are answered 503 and closed.
  size_t per_client = 16;
  // Worker threads: a client at its limit leaves the rest to others.
  size_t threads = 40;
  int backlog = 128;
};

class GuardedServer : public httplib::Server {
 public:
  // `ends_connection` is asked after each request's head: true when the request will be
  // answered without its body being read (a refusal), so the connection must end after
  // the reply instead of reading the unread body as the next request.
  GuardedServer(ConnectionLimits limits, std::function<bool(const httplib::Request&)> ends_connection);

  // After bind_to_port / bind_to_any_port: the listening socket takes `backlog` waiting
  // connections.
  void raise_backlog();

 private:
  bool process_and_close_socket(socket_t sock) override;
  bool take_slot(const std::string& client);
  void give_back_slot(const std::string& client);

  ConnectionLimits limits_;
  std::function<bool(const httplib::Request&)> ends_connection_;
  std::mutex slots_mutex_;
  std::map<std::string, size_t> open_by_client_;
};

}  // namespace vk::orvane_local
