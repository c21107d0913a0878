/*
 * Starts the server program as a child with its output on two pipes, and offers a bare TCP client
 * to talk to it. The constructor returns once the first output line has arrived, the output has
 * ended or the time is up; stop() or wait_for_exit() then reaps the child and collects the rest of
 * its output. That result is kept in exit_, which later calls and the destructor consult.
 */
#include "vk/testing/serve/serve_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cstring>
#include <thread>

namespace vk::serve::testing {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

ServeProcess::ServeProcess(const stdfs::path& dir, std::vector<std::string> args) {
  tmpdir_ = dir / "tmp";
  const stdfs::path home = dir / "home";
  stdfs::create_directories(tmpdir_);
  stdfs::create_directories(home);
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ::setenv("TMPDIR", tmpdir_.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("VELDMORAN_READER_GGUF");
    const std::string program = std::string(VK_BIN_DIR) + "/vossikin";
    // argv borrows its pointers from program and args, so both must stay alive and unchanged until
    // execv.
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("serve")};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  // The first line, within 30 seconds (a pack is opened first).
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::string line;
  while (Clock::now() < deadline) {
    // Waits in slices of 100 ms, so that the deadline is checked again even when the child stays
    // silent.
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    // One byte at a time, so nothing after the newline is taken from the pipe and read_rest()
    // still finds it.
    if (::read(out_fd_, &c, 1) != 1) break;  // it ended
    if (c == '\n') {
      url_ = line;
      break;
    }
    line.push_back(c);
  }
  if (url_.empty()) {
    // Kept so that wait_for_exit() can put this partial line back in front of the rest.
    early_out_ = line;
    return;
  }
  const size_t colon = url_.rfind(':');
  port_ = std::atoi(url_.c_str() + colon + 1);
}

ServeProcess::~ServeProcess() {
  if (pid_ > 0 && !exit_) stop(SIGKILL, std::chrono::seconds(5));
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Reads until end of file, which comes only when every write end is closed; that is why the
// constructor closes the parent's copies after the fork.
std::string ServeProcess::read_rest(int fd) {
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  return all;
}

Exit ServeProcess::wait_for_exit(std::chrono::milliseconds limit) {
  // A child can be reaped only once and its pipes are drained by then, so repeated calls return
  // the stored result.
  if (exit_) return *exit_;
  Exit e;
  const auto deadline = Clock::now() + limit;
  int status = 0;
  bool ended = false;
  while (Clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    e.status = -1;
    e.signal = SIGKILL;
  } else {
    // An exit with code 2 gives status 2 and signal 0; a death by SIGTERM gives status -1 and
    // signal 15.
    e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  e.out = early_out_ + read_rest(out_fd_);
  e.err = read_rest(err_fd_);
  exit_ = e;
  return e;
}

Exit ServeProcess::stop(int signal_number, std::chrono::milliseconds limit) {
  if (exit_) return *exit_;
  ::kill(pid_, signal_number);
  return wait_for_exit(limit);
}

RawConnection::RawConnection(int port, const std::string& ipv4) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // end the test process. A partial write continues from at.
    ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

std::string RawConnection::read_all(std::chrono::milliseconds limit) {
  std::string all;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

int first_client_request(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  auto reply = client.Get(path);
  return reply ? reply->status : 0;
}

}  // namespace vk::serve::testing
