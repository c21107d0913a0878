// A small HTTP client over libcurl, which is opened on the first request rather than
// linked (http/curl_library.h). One Client is one connection pool; a Client serves
// one call at a time (guarded inside), so share it only where waiting is acceptable.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vk {
class StopSignal;
}

namespace vk::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Both limits bound one phase, not the whole exchange: connecting, and each wait
  // for data from the server. 0 means no limit.
  long connect_timeout_s = 30;
  long stall_timeout_s = 30;
  // The whole exchange, from the start to the last byte of the reply: a peer that
  // trickles a byte now and then never trips the stall limit, but this one. 0: none.
  long total_timeout_s = 0;
  // The largest reply body kept by send(); a larger one (announced or received) ends the
  // transfer with an error. Streamed bodies are the sink's business. 0: no bound.
  size_t max_body_bytes = 0;
  // Redirects carry every header above to whatever host they name: never follow them
  // on a request whose headers hold a secret (the service key).
  bool follow_redirects = false;
  // When set, stop() on it ends the transfer within milliseconds, also while waiting for
  // data, and the call throws vk::Stopped. Must outlive the call.
  const vk::StopSignal* stop = nullptr;
};

struct Response {
  long status = 0;
  std::string reason;  // reason phrase of the status line, made valid UTF-8 (U+FFFD)
  Headers headers;     // names as the server sent them
  std::string body;    // empty when streamed
  const std::string* header(std::string_view name) const;  // case-insensitive
};

// Called with each piece of the body as it arrives; return false to stop the transfer.
using BodySink = std::function<bool(const char* data, size_t n)>;
// Called once the status line and headers are in, before any body piece.
using HeadersSeen = std::function<void(const Response& head)>;

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole reply. Throws vk::TransportError /
  // vk::TimeoutError when no complete reply arrives, vk::TransportError when the body
  // passes max_body_bytes; any status is returned as is.
  Response send(const Request& request);
  // Streams the body to `sink` instead of keeping it.
  Response send_streaming(const Request& request, const BodySink& sink, const HeadersSeen& on_headers = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-encodes every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view s);

}  // namespace vk::http
