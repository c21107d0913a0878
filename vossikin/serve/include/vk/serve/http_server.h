// An HTTP/1.1 server over libmicrohttpd: a few event-driven threads read requests (a slow
// or stalled client costs a connection slot, never a thread) and answer what needs no
// work at once; work runs on worker pools while its connection waits (quick work with a
// time limit, slow answers on a small pool of their own), and a worker may stream its
// reply. Everything is bounded: connections (in all and per
// client), the request head's size and time, the body's size and time, idle time, the
// queues of work, and the time quick work may take.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vk::serve {

struct Request {
  std::string method;                        // "GET", "POST", ...; HEAD arrives as "GET" and gets no body back
  std::string path;                          // percent-decoded, without the query
  std::map<std::string, std::string> query;  // the first value of each name, decoded
  std::string body;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// How a worker replies: one whole response, or a stream (status and type first, then
// pieces, then the end). Pieces sent after the client went away are dropped.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  virtual void respond(Response response) = 0;
  virtual void begin_stream(int status, const std::string& content_type) = 0;
  // False once the client is gone (or the server is stopping past its grace period).
  virtual bool send(std::string piece) = 0;
  virtual void end_stream() = 0;
  virtual bool stopped() const = 0;
};

// A handler's outcome:
// - a response now;
// - slow work for the answer workers, which may stream (no time limit of the server's);
// - quick work with a time limit. When it has no reply by `limit`, the client gets
//   `past_limit` at that moment and the connection is closed; the work's own reply is
//   dropped. Work that is running then goes on to its end (it cannot be interrupted from
//   outside). It runs on the connection's own thread (one wake-up per request, as for a
//   response now; the other connections of that thread wait while it runs), or, with
//   `on_worker`, on the request workers, where work still queued at its limit never runs.
struct Outcome {
  std::optional<Response> now;
  std::function<void(ReplyChannel&)> later;
  std::function<Response()> limited;
  std::chrono::milliseconds limit{0};
  Response past_limit;
  bool on_worker = false;

  static Outcome respond(Response response) { return {std::move(response), {}, {}, {}, {}, false}; }
  static Outcome defer(std::function<void(ReplyChannel&)> work) {
    return {std::nullopt, std::move(work), {}, {}, {}, false};
  }
  static Outcome within(std::chrono::milliseconds limit, std::function<Response()> work, Response past_limit,
                        bool on_worker = false) {
    return {std::nullopt, {}, std::move(work), limit, std::move(past_limit), on_worker};
  }
};

using Handler = std::function<Outcome(const Request&)>;

struct ServerOptions {
  std::string host = "127.0.0.1";  // an IPv4 address, or an IPv6 one (without brackets)
  int port = 8470;                 // 0 picks a free port
  // When set, every request under /api/ and /v1/ needs "Authorization: Bearer TOKEN".
  std::optional<std::string> token;
  unsigned threads = 0;               // request threads; 0: the machine's cores, 2 to 16
  unsigned max_connections = 512;     // beyond these, new connections are refused
  size_t max_head_bytes = 32 * 1024;  // request line and headers (and read buffer) per connection
  size_t max_body_bytes = 1024 * 1024;
  unsigned idle_seconds = 15;  // a connection with no traffic for this long is closed
  // The request line and headers must arrive within this time in all (however steadily
  // their bytes come), and a body within body_seconds.
  std::chrono::milliseconds head_time_limit{30000};
  unsigned body_seconds = 30;
  // Connections one client address may hold; loopback clients (a reverse proxy on this
  // machine) are exempt. 0: no bound beyond max_connections.
  unsigned max_connections_per_client = 128;
  unsigned workers = 4;            // threads for slow work (answers)
  unsigned max_waiting_work = 32;  // slow requests queued beyond the busy workers; then 503
  // Quick work with a time limit runs on as many request workers as there are request
  // threads, with up to max_connections requests waiting.
  unsigned grace_seconds = 30;  // at stop: how long in-flight requests may take to finish
};

// Starts serving at once; stops in the destructor (or stop()).
class HttpServer {
 public:
  // Throws vk::Error when the address cannot be bound (its reason included).
  HttpServer(ServerOptions options, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const;
  // "http://HOST:PORT/" ("[::1]" for IPv6 hosts).
  std::string url() const;

  // Stops accepting connections, answers new requests on open connections with 503,
  // lets in-flight requests finish (for at most the grace period, then tells streams to
  // stop), and closes everything. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether an address is a loopback one (127.0.0.0/8, ::1).
bool is_loopback_address(const std::string& host);

// "HOST:PORT" or "[IPv6]:PORT" into host and port; "localhost" is 127.0.0.1. Throws
// vk::InvalidArgument with the expected form.
std::pair<std::string, int> parse_listen_address(const std::string& text);

}  // namespace vk::serve
