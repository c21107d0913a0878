// orvane-local: a small stand-in for the hosted knowledge service, for tests and for
// trying Online mode without the real service. It answers every request the system
// sends to the service (see vk/hosted/service.h) with well-formed replies: the memory
// endpoint is real (salts, stored items, exact recall); the other tools answer replies
// derived from the configuration; the evidence routes keep a hash-linked chain.
//
// Nothing it logs holds a key or a body: it logs nothing at all. Request recording,
// for tests, stays in memory.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vk::orvane_local {

struct Config {
  std::string host = "127.0.0.1";   // loopback unless asked otherwise
  int port = 0;                     // 0: any free port (see Server::port())
  std::vector<std::string> keys;    // the API keys accepted; none: every /v1 request is refused
  std::vector<std::string> spaces;  // the corpus spaces /v1/spaces lists
  // The reader model file: served at a signed URL that action=reader_url hands out.
  std::optional<std::filesystem::path> reader_file;
  // Or a URL handed out as is by action=reader_url (takes precedence over reader_file).
  std::string reader_url;
  int signed_url_seconds = 900;         // lifetime of a signed file URL
  size_t memory_max_bytes = 64u << 20;  // memory quota per key
  size_t recall_context_tokens = 0;     // tokens of context each side of a recalled match
  size_t recall_max_matches = 100;
  bool record_requests = false;  // keep every request in memory for requests()
  // A client is not trusted with the server's memory or threads: a body larger than this
  // is refused from its head (413), and so is any body sent without a valid key (401).
  size_t max_body_bytes = 16u << 20;
  // Each request's head must arrive within this time, or its connection ends.
  std::chrono::milliseconds head_timeout{10000};
  // Connections open at once from one address; more are answered 503 at once.
  size_t max_connections_per_client = 16;
};

// One request as it arrived, for tests to inspect.
struct RecordedRequest {
  std::string method;
  std::string path;    // decoded path
  std::string target;  // path and query as sent (still percent-encoded)
  std::string query;   // the part after "?", as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  const std::string* header(std::string_view name) const;  // case-insensitive
};

class Server {
 public:
  explicit Server(Config config);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves on a background thread. Throws vk::Error when the address cannot be bound.
  void start();
  // Stops serving and waits for the background thread.
  void stop();
  int port() const;
  // "http://127.0.0.1:{port}" (the bound host; a wildcard host is given as 127.0.0.1).
  std::string base_url() const;

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vk::orvane_local
