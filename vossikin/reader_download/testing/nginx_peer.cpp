/*
 * Runs a real nginx as a child process: a Site becomes a configuration in a private temp
 * directory, the binary is forked and exec'd with it, and the constructor returns once the
 * loopback port accepts a connection. Both constructors go through start() and differ only in the
 * Site they pass. Requests land in a tab-separated access log that read_log() parses back, so the
 * log format in config_text() and that parser must change together. The destructor ends the
 * process before removing the directory it writes to.
 */
#include "vk/testing/reader_download/nginx_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/testing/common/raw_peer.h"

namespace vk::testing {

namespace {

const char* const NGINX_CANDIDATES[] = {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"};

// Takes the first candidate this user may execute; PATH is not searched.
std::optional<std::string> nginx_binary() {
  for (const char* c : NGINX_CANDIDATES)
    if (::access(c, X_OK) == 0) return std::string(c);
  return std::nullopt;
}

bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// What a peer serves: blocks of the http context (upstreams) and the server block's body.
struct NginxPeer::Site {
  std::string http_blocks;
  std::string server_body;
  // Above 1, config_text() keeps the master process and turns the access log off, so access_log()
  // then has nothing to return.
  int workers = 1;
};

namespace {

std::string config_text(const std::filesystem::path& dir, const NginxPeer::Site& site, int port) {
  std::string d = dir.string();
  std::ostringstream c;
  // One process as the calling user: no privilege change, so a private root is readable.
  if (site.workers <= 1) {
    // With "daemon off" nginx stays in the forked process, so pid_ remains the right target for
    // kill and waitpid.
    c << "daemon off;\nmaster_process off;\nworker_processes 1;\n";
  } else {
    // Several workers need the master process; as root it would hand them to "nobody",
    // who cannot read a private root.
    c << "daemon off;\nworker_processes " << site.workers << ";\n" << (::geteuid() == 0 ? "user root;\n" : "");
  }
  c << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
    << "events { worker_connections 1024; }\n"
    << "http {\n"
    << "  map $http_x_veldmoran_key $key_seen { '' '-'; default 'key'; }\n"
    << "  log_format peer '$request\\t$http_range\\t$key_seen\\t$status';\n"
    // A load run (several workers) writes no log, as the servers it is set against write none.
    << (site.workers <= 1 ? "  access_log " + d + "/access.log peer;\n" : std::string("  access_log off;\n"))
    << "  client_body_temp_path " << d << "/tmp/body;\n"
    << "  proxy_temp_path " << d << "/tmp/proxy;\n"
    << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
    << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
    << "  scgi_temp_path " << d << "/tmp/scgi;\n"
    << "  types { application/octet-stream gguf; }\n"
    << "  default_type application/octet-stream;\n"
    << "  sendfile on;\n  tcp_nopush on;\n"
    << site.http_blocks << "  server {\n    listen 127.0.0.1:" << port << ";\n"
    << site.server_body << "  }\n}\n";
  return c.str();
}

// The root is made absolute because nginx resolves a relative one against its -p prefix, which is
// the temp directory here. The high request limit keeps nginx from closing a busy client's
// connection at its much lower default.
NginxPeer::Site static_site(const std::filesystem::path& root, int workers) {
  return {"",
          "    root " + std::filesystem::absolute(root).string() +
              ";\n    keepalive_requests 1000000;\n    location / { }\n",
          workers};
}

// Ports {8001, 8002} give two "server" lines in the upstream block. Reusing upstream connections
// needs all three settings: the keepalive pool, HTTP/1.1, and an emptied Connection header, since
// nginx would otherwise send "close".
NginxPeer::Site proxy_site(const std::vector<int>& ports) {
  NginxPeer::Site site;
  site.http_blocks = "  upstream backends {\n";
  for (int p : ports) site.http_blocks += "    server 127.0.0.1:" + std::to_string(p) + ";\n";
  site.http_blocks += "    keepalive 16;\n  }\n";
  site.server_body =
      "    location / {\n      proxy_pass http://backends;\n      proxy_http_version 1.1;\n"
      "      proxy_set_header Connection \"\";\n      proxy_buffering off;\n    }\n";
  return site;
}

}  // namespace

std::optional<std::string> NginxPeer::unavailable_reason() {
  if (!nginx_binary()) {
    return std::string(
        "nginx is not installed (looked for /usr/sbin/nginx); install Debian's nginx-light "
        "(scripts/packages.txt lists it) to run the download tests against a real file server");
  }
  return std::nullopt;
}

NginxPeer::NginxPeer(const std::filesystem::path& root, int workers) { start(static_site(root, workers)); }

NginxPeer::NginxPeer(const std::vector<int>& upstream_ports) { start(proxy_site(upstream_ports)); }

void NginxPeer::start(const Site& site) {
  auto binary = nginx_binary();
  if (!binary) throw vk::Error(*unavailable_reason());
  dir_ = vk::fs::make_private_temp_dir("vk_nginx_");
  std::filesystem::create_directories(dir_ / "tmp");
  // A port found free can be taken before nginx binds it, so each attempt picks a new one and
  // rewrites the configuration. The wait is at most 10 seconds per attempt, about 50 in all.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = vk::http::testing::free_port();
    vk::fs::write_file(dir_ / "nginx.conf", config_text(dir_, site, port_));
    pid_ = ::fork();
    // The child returns from execl only on failure; _exit then skips the exit handlers and stream
    // buffers inherited from the parent, which sees the exit through waitpid.
    if (pid_ == 0) {
      std::string prefix = dir_.string() + "/", conf = (dir_ / "nginx.conf").string(),
                  err = (dir_ / "error.log").string();
      // -e: the error log before the configuration is read, also in our directory.
      ::execl(binary->c_str(), "nginx", "-p", prefix.c_str(), "-e", err.c_str(), "-c", conf.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts_connections(port_)) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it exited: the port was taken, try another
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Does nothing after an early exit, where pid_ is already -1; after a timeout it ends the
    // child before pid_ is overwritten by the next fork.
    stop();
  }
  std::string log;
  try {
    log = vk::fs::read_file(dir_ / "error.log");
  } catch (const vk::Error&) {
  }
  // A constructor that throws gets no destructor call, so the directory is removed here, after its
  // error log has been read.
  vk::fs::remove_tree_quietly(dir_);
  throw vk::Error("nginx did not start on a loopback port: " + log);
}

NginxPeer::~NginxPeer() {
  stop();
  vk::fs::remove_tree_quietly(dir_);
}

void NginxPeer::stop() {
  // kill() with 0 or a negative pid signals whole groups of processes, so the guard matters.
  // Resetting pid_ below makes a second call harmless.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string NginxPeer::url(const std::string& file_name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + file_name;
}

std::vector<NginxLogLine> NginxPeer::access_log(size_t at_least) const {
  // nginx writes a line once its request is done, which may be just after the client saw
  // the last byte.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    auto lines = read_log();
    // The log is read before the clock is checked, so at_least = 0 returns after one read, and a
    // timeout returns the lines found rather than failing.
    if (lines.size() >= at_least || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<NginxLogLine> NginxPeer::read_log() const {
  std::vector<NginxLogLine> lines;
  std::ifstream in(dir_ / "access.log");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, '\t')) f.push_back(part);
    // Skips lines without all four fields, such as one nginx has only partly written.
    if (f.size() < 4) continue;
    lines.push_back(NginxLogLine{f[0], f[1], f[2] == "key", std::stoi(f[3])});
  }
  return lines;
}

}  // namespace vk::testing
