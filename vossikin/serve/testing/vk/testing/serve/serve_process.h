// Test-only: `vossikin serve` as a child process on a free port, with its own HOME and
// TMPDIR, stopped by SIGTERM; a raw connection for clients no library would be; and the
// first request that tests with HTTP clients on several threads make before those start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vk::serve::testing {

struct Exit {
  int status = -1;       // the exit status, or -1 when it ended by a signal
  int signal = 0;        // the signal that ended it (SIGKILL when it outlived the wait)
  std::string out, err;  // everything it wrote
};

class ServeProcess {
 public:
  // Runs `vossikin serve ARGS...` (add "--listen", "127.0.0.1:0" yourself when wanted)
  // with HOME and TMPDIR under `dir`; waits for the first line of standard output (the
  // URL), or for the process to end. started() tells which.
  ServeProcess(const std::filesystem::path& dir, std::vector<std::string> args);
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  bool started() const { return !url_.empty(); }
  const std::string& url() const { return url_; }  // "http://127.0.0.1:PORT/"
  int port() const { return port_; }
  const std::filesystem::path& tmpdir() const { return tmpdir_; }

  // SIGTERM (or the given signal), then waits up to `limit` for the end; a process still
  // running then is killed and reported with status -1.
  Exit stop(int signal_number = 15, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // For a process that ended by itself (a refused command line).
  Exit wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  std::string read_rest(int fd);
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string url_;
  std::string early_out_;
  int port_ = 0;
  std::filesystem::path tmpdir_;
  std::optional<Exit> exit_;
};

// A TCP connection to port on an IPv4 address (loopback unless told). send() writes what
// it is given; read_all() reads until the peer closes or `limit` passes.
class RawConnection {
 public:
  explicit RawConnection(int port, const std::string& ipv4 = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool connected() const { return fd_ >= 0; }
  void send(const std::string& bytes);
  std::string read_all(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
};

// One whole GET of path on the calling thread, returning its status (0 when no reply came).
// Call it before starting threads that use the HTTP client library: its function-local
// statics (the response-line pattern among them) are then made on this thread. The library
// is not built for the thread checker, which misses the guard of those statics and takes
// their first use on two threads for a race.
int first_client_request(int port, const std::string& path);

}  // namespace vk::serve::testing
