// A real nginx on a loopback port, started with a private configuration in a temporary
// directory (pid, logs and temp paths there too, so it runs as any user), serving one
// directory of static files with nginx's own Range/206 support, or proxying to upstream
// servers. For tests and benches.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vk::testing {

// One line of the access log: the request line, the Range header, and whether the
// request carried the service key header.
struct NginxLogLine {
  std::string request;  // "GET /model.gguf HTTP/1.1"
  std::string range;    // "-" when absent
  bool had_key = false;
  int status = 0;
};

class NginxPeer {
 public:
  // The reason nginx cannot be used here, or nothing when it can.
  static std::optional<std::string> unavailable_reason();

  // Starts nginx serving `root` with this many worker processes. Throws vk::Error when it
  // does not come up.
  explicit NginxPeer(const std::filesystem::path& root, int workers = 1);
  // Starts nginx as a reverse proxy over HTTP servers on these loopback ports (round
  // robin, keep-alive to the upstreams, replies passed on unbuffered).
  explicit NginxPeer(const std::vector<int>& upstream_ports);
  ~NginxPeer();
  NginxPeer(const NginxPeer&) = delete;
  NginxPeer& operator=(const NginxPeer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& file_name) const;
  // The requests served so far, in order; waits up to 3 seconds for `at_least` of them.
  std::vector<NginxLogLine> access_log(size_t at_least = 0) const;

  // What a peer serves: its upstreams and its server block (see the source).
  struct Site;

 private:
  void start(const Site& site);
  std::vector<NginxLogLine> read_log() const;
  void stop();
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vk::testing
