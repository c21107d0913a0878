// Test-only: a loopback HTTP server that answers each (method, path) with a scripted
// status and body, and counts what it was asked. For the replies the stand-in service
// never gives (422 on a memory call, a missing salt, a body that is not JSON).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace vk::tools::testing {

struct ScriptedReply {
  int status = 200;
  std::string body = "{}";
  std::string location;  // sent as Location when non-empty
};

class ScriptedServer {
 public:
  ScriptedServer() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      ScriptedReply reply = next(req.method + " " + req.path);
      res.status = reply.status;
      if (!reply.location.empty()) res.set_header("Location", reply.location);
      res.set_content(reply.body, "application/json");
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedServer() {
    server_.stop();
    thread_.join();
  }

  // Replies to "METHOD /path" in turn; the last one repeats. Unscripted routes answer 404.
  void script(const std::string& route, std::deque<ScriptedReply> replies) {
    std::lock_guard lock(mutex_);
    scripts_[route] = std::move(replies);
  }
  int hits(const std::string& route) {
    std::lock_guard lock(mutex_);
    return hits_[route];
  }
  int total_hits() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [route, count] : hits_) n += count;
    return n;
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  ScriptedReply next(const std::string& route) {
    std::lock_guard lock(mutex_);
    ++hits_[route];
    auto it = scripts_.find(route);
    if (it == scripts_.end() || it->second.empty()) return {404, R"({"error": "unscripted"})", ""};
    ScriptedReply reply = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return reply;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, std::deque<ScriptedReply>> scripts_;
  std::map<std::string, int> hits_;
};

}  // namespace vk::tools::testing
