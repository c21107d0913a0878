#include "vk/serve/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "connection_watch.h"
#include "mhd_library.h"
#include "vk/crypto.h"
#include "vk/errors.h"
#include "vk/json.h"
#include "work_pool.h"

namespace vk::serve {

namespace {

using detail::Clock;
using detail::ConnectionWatch;
using detail::DeadlineTimer;
using detail::WorkerPool;

std::string error_json(const std::string& message) {
  try {
    return vk::json::dump(vk::json::Json{{"error", message}});
  } catch (const std::exception&) {  // not UTF-8: keep the ASCII of it
    std::string ascii;
    for (unsigned char c : message) ascii += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    return vk::json::dump(vk::json::Json{{"error", ascii}});
  }
}

Response error_response(int status, const std::string& message) {
  return {status, "application/json", error_json(message), {}};
}

// Percent-decoding of a path (plus_is_space false) or a query name or value (true). MHD
// hands both over undecoded, so that "+" and "%2B" stay apart in queries.
std::string url_decoded(const char* raw, bool plus_is_space) {
  std::string out;
  for (const char* p = raw; *p; ++p) {
    if (*p == '%' && std::isxdigit(static_cast<unsigned char>(p[1])) &&
        std::isxdigit(static_cast<unsigned char>(p[2]))) {
      out += static_cast<char>(std::stoi(std::string(p + 1, 2), nullptr, 16));
      p += 2;
    } else if (*p == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += *p;
    }
  }
  return out;
}

// Leaves every value as it came; url_decoded decodes it.
size_t keep_undecoded(void*, MHD_Connection*, char* s) { return std::strlen(s); }

bool needs_token(const std::string& path) { return path.rfind("/api/", 0) == 0 || path.rfind("/v1/", 0) == 0; }

}  // namespace

namespace {

// One request's reply, shared by its connection and the worker that writes it. The
// connection waits suspended while the worker has nothing for it yet.
class Exchange : public ReplyChannel {
 public:
  enum class Phase { waiting, whole, streaming };

  Exchange(MHD_Connection* connection, std::atomic<int>& suspended_count, std::atomic<bool>& past_grace,
           std::atomic<int>& alive)
      : connection_(connection), suspended_count_(suspended_count), past_grace_(past_grace), alive_(alive) {
    ++alive_;
  }
  ~Exchange() override { --alive_; }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  void respond(Response response) override {
    std::lock_guard hold(lock_);
    if (phase_ != Phase::waiting) return;
    whole_ = std::move(response);
    phase_ = Phase::whole;
    wake_locked();
  }
  void begin_stream(int status, const std::string& content_type) override {
    std::lock_guard hold(lock_);
    if (phase_ != Phase::waiting) return;
    stream_status_ = status;
    stream_type_ = content_type;
    phase_ = Phase::streaming;
    wake_locked();
  }
  bool send(std::string piece) override {
    std::lock_guard hold(lock_);
    if (gone_ || past_grace_ || phase_ != Phase::streaming || ended_) return false;
    pending_ += piece;
    wake_locked();
    return true;
  }
  void end_stream() override {
    std::lock_guard hold(lock_);
    ended_ = true;
    wake_locked();
  }
  bool stopped() const override {
    std::lock_guard hold(lock_);
    return gone_ || past_grace_;
  }
  // Whether a reply is no longer wanted: one was given, or the client left.
  bool settled() const {
    std::lock_guard hold(lock_);
    return phase_ != Phase::waiting || gone_;
  }

  // The worker is done: a reply that never began becomes an error, a stream ends.
  void finish_work() {
    {
      std::lock_guard hold(lock_);
      if (phase_ == Phase::waiting) {
        whole_ = error_response(500, "the request ended without a reply");
        phase_ = Phase::whole;
      }
      ended_ = true;
      wake_locked();
    }
  }

  // Called on the connection's thread when the request is complete (or the connection
  // closed): nothing may touch the connection after this.
  void connection_done() {
    std::lock_guard hold(lock_);
    gone_ = true;
  }

  // For the access handler: what to do now. Suspends the connection when the worker has
  // nothing yet; gives the phase otherwise.
  Phase phase_or_suspend() {
    std::lock_guard hold(lock_);
    if (phase_ == Phase::waiting) suspend_locked();
    return phase_;
  }
  Response take_whole() {
    std::lock_guard hold(lock_);
    return std::move(whole_);
  }
  int stream_status() const { return stream_status_; }
  const std::string& stream_type() const { return stream_type_; }

  // The streamed body: bytes when there are some, the end, or 0 after suspending.
  ssize_t read_stream(char* buffer, size_t max) {
    std::lock_guard hold(lock_);
    if (!pending_.empty()) {
      const size_t n = std::min(max, pending_.size());
      std::memcpy(buffer, pending_.data(), n);
      pending_.erase(0, n);
      return static_cast<ssize_t>(n);
    }
    if (ended_ || past_grace_) return MHD_CONTENT_READER_END_OF_STREAM;
    suspend_locked();
    return 0;
  }

 private:
  void suspend_locked() {
    suspended_ = true;
    ++suspended_count_;
    mhd().suspend_connection(connection_);
  }
  // Resumes a waiting connection; its own thread then calls back for the news.
  void wake_locked() {
    if (!suspended_ || gone_) return;
    suspended_ = false;
    mhd().resume_connection(connection_);
    --suspended_count_;
  }

  mutable std::mutex lock_;
  MHD_Connection* const connection_;
  std::atomic<int>& suspended_count_;
  std::atomic<bool>& past_grace_;
  std::atomic<int>& alive_;  // exchanges not yet done with, for a clean stop
  Phase phase_ = Phase::waiting;
  Response whole_;
  int stream_status_ = 200;
  std::string stream_type_;
  std::string pending_;
  bool ended_ = false;
  bool gone_ = false;
  bool suspended_ = false;
};

struct RequestState {
  Request request;
  Clock::time_point started = Clock::now();
  bool body_too_large = false;
  std::shared_ptr<Exchange> exchange;
};

}  // namespace

struct HttpServer::Impl {
  ServerOptions options;
  Handler handler;
  MHD_Daemon* daemon = nullptr;
  int port = 0;
  std::string served_by;
  // The timer outlives the pools, whose work cancels deadlines; the watch outlives the
  // daemon, whose callbacks report to it.
  std::unique_ptr<ConnectionWatch> watch;
  std::unique_ptr<DeadlineTimer> deadlines;
  std::unique_ptr<WorkerPool> workers;        // slow work (answers)
  std::unique_ptr<WorkerPool> quick_workers;  // quick work with a time limit
  std::atomic<bool> stopping{false};
  std::atomic<bool> past_grace{false};
  std::atomic<int> suspended{0};
  std::atomic<int> open_exchanges{0};
  // Requests between the stop check of their last call and their suspension or reply.
  // libmicrohttpd must not be stopped with a connection suspended, so the stop waits for
  // these: a request either sees `stopping` or is counted here before the stop looks.
  std::atomic<int> dispatching{0};
  std::mutex stop_lock;
  bool stopped = false;

  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                               const char* /*version*/, const char* upload_data, size_t* upload_data_size,
                               void** con_cls) {
    auto* self = static_cast<Impl*>(cls);
    try {
      return self->handle(connection, url, method, upload_data, upload_data_size, con_cls);
    } catch (const std::exception& e) {
      return self->queue(connection, error_response(500, std::string("internal error: ") + e.what()));
    }
  }

  // A stopping server takes no new connections. (It does not hand its listening socket
  // back through libmicrohttpd's quiesce call: with a pool of threads that call races the
  // threads' own changes to their poll sets and can abort the process.)
  static MHD_Result on_accept(void* cls, const sockaddr* address, socklen_t) {
    auto* self = static_cast<Impl*>(cls);
    return !self->stopping && self->watch->admits(address) ? MHD_YES : MHD_NO;
  }

  static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                            MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* fd = mhd().get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      const MHD_ConnectionInfo* address = mhd().get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      *socket_context = self->watch->opened(fd ? fd->connect_fd : -1, address ? address->client_addr : nullptr);
    } else if (*socket_context) {
      self->watch->closed(static_cast<ConnectionWatch::Entry*>(*socket_context));
      *socket_context = nullptr;
    }
  }

  static ConnectionWatch::Entry* watched(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = mhd().get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<ConnectionWatch::Entry*>(info->socket_context) : nullptr;
  }

  static void on_completed(void* /*cls*/, MHD_Connection* connection, void** con_cls, MHD_RequestTerminationCode) {
    if (ConnectionWatch::Entry* entry = watched(connection)) ConnectionWatch::awaiting_head(entry);
    auto* state = static_cast<RequestState*>(*con_cls);
    if (!state) return;
    if (state->exchange) state->exchange->connection_done();
    delete state;
    *con_cls = nullptr;
  }

  MHD_Result handle(MHD_Connection* connection, const char* url, const char* method, const char* upload_data,
                    size_t* upload_data_size, void** con_cls) {
    auto* state = static_cast<RequestState*>(*con_cls);
    if (!state) {
      // The request line and headers are in: refuse early what needs no body to refuse.
      if (ConnectionWatch::Entry* entry = watched(connection)) ConnectionWatch::head_complete(entry);
      state = new RequestState;
      *con_cls = state;
      state->request.method = std::strcmp(method, "HEAD") == 0 ? "GET" : method;
      state->request.path = url_decoded(url, false);
      if (stopping) return queue(connection, error_response(503, "the server is stopping"), true);
      if (options.token && needs_token(state->request.path) && !authorised(connection)) return unauthorised(connection);
      const char* length = mhd().lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      if (length && std::strtoull(length, nullptr, 10) > options.max_body_bytes) return too_large(connection);
      return MHD_YES;
    }
    if (*upload_data_size != 0) {
      if (Clock::now() - state->started > std::chrono::seconds(options.body_seconds))
        return MHD_NO;  // too slow: drop it
      if (!state->body_too_large) {
        if (state->request.body.size() + *upload_data_size > options.max_body_bytes) {
          state->body_too_large = true;
          state->request.body.clear();
          state->request.body.shrink_to_fit();
        } else {
          state->request.body.append(upload_data, *upload_data_size);
        }
      }
      *upload_data_size = 0;
      return MHD_YES;
    }
    if (state->exchange) return continue_exchange(connection, *state);
    if (state->body_too_large) return too_large(connection);

    ++dispatching;
    struct Dispatched {
      std::atomic<int>& count;
      ~Dispatched() { --count; }
    } dispatched{dispatching};
    if (stopping) return queue(connection, error_response(503, "the server is stopping"), true);
    mhd().get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &Impl::collect_query, &state->request.query);
    Outcome outcome = handler(state->request);
    if (outcome.now) return queue(connection, std::move(*outcome.now));
    if (outcome.limited && outcome.on_worker) return run_limited(connection, *state, std::move(outcome));
    if (outcome.limited) return run_limited_here(connection, std::move(outcome));

    state->exchange = std::make_shared<Exchange>(connection, suspended, past_grace, open_exchanges);
    std::shared_ptr<Exchange> exchange = state->exchange;
    auto work = std::move(outcome.later);
    const bool accepted = workers->submit([this, exchange, work = std::move(work)] {
      try {
        work(*exchange);
      } catch (const std::exception& e) {
        exchange->respond(error_response(500, std::string("internal error: ") + e.what()));
      }
      exchange->finish_work();
    });
    if (!accepted) {
      state->exchange.reset();
      Response busy = error_response(503, "the server is busy answering other questions; try again shortly");
      busy.headers.emplace_back("Retry-After", "5");
      return queue(connection, std::move(busy));
    }
    return continue_exchange(connection, *state);
  }

  // Quick work on this connection's thread. Past its limit, the timer's thread writes the
  // `past_limit` reply to the socket itself and ends the connection's traffic: libmicrohttpd
  // writes nothing on a connection while its handler runs (the previous reply is all sent
  // before the next request is read), and the descriptor stays the connection's until this
  // returns, which waits for that write. Whoever comes first settles the request.
  MHD_Result run_limited_here(MHD_Connection* connection, Outcome outcome) {
    struct Race {
      std::atomic<int> winner{0};  // 0: undecided, 1: the work, 2: the timer
      std::atomic<bool> written{false};
    };
    const MHD_ConnectionInfo* fd_info = mhd().get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!fd_info) return queue(connection, outcome.limited());
    const int fd = fd_info->connect_fd;
    auto race = std::make_shared<Race>();
    const DeadlineTimer::Key deadline =
        deadlines->add(Clock::now() + outcome.limit, [race, fd, past = std::move(outcome.past_limit), this] {
          int undecided = 0;
          if (!race->winner.compare_exchange_strong(undecided, 2)) return;
          const std::string reply = whole_reply_bytes(past);
          ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);  // small: the socket's buffer takes it
          ::shutdown(fd, SHUT_RDWR);
          race->written = true;
          race->written.notify_all();
        });
    Response response;
    try {
      response = outcome.limited();
    } catch (const std::exception& e) {
      response = error_response(500, std::string("internal error: ") + e.what());
    }
    int undecided = 0;
    if (race->winner.compare_exchange_strong(undecided, 1)) {
      deadlines->cancel(deadline);
      return queue(connection, std::move(response));
    }
    race->written.wait(false);
    return MHD_NO;  // the client has its reply; the connection closes
  }

  // A whole reply as it goes on the wire, for the one written past libmicrohttpd; it
  // closes the connection.
  std::string whole_reply_bytes(const Response& r) const {
    const char* reason = mhd().get_reason_phrase_for(static_cast<unsigned>(r.status));
    std::string bytes = "HTTP/1.1 " + std::to_string(r.status) + " " + (reason ? reason : "") + "\r\n";
    bytes += "Content-Type: " + r.content_type + "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n";
    for (const auto& [name, value] : r.headers) bytes += name + ": " + value + "\r\n";
    bytes += "Cache-Control: no-store\r\n";
    for (const auto& [name, value] : common_headers()) bytes += name + ": " + value + "\r\n";
    bytes += "Connection: close\r\n\r\n" + r.body;
    return bytes;
  }

  // Quick work on the request workers, answered with its `past_limit` reply when it has
  // none by its limit.
  MHD_Result run_limited(MHD_Connection* connection, RequestState& state, Outcome outcome) {
    state.exchange = std::make_shared<Exchange>(connection, suspended, past_grace, open_exchanges);
    std::shared_ptr<Exchange> exchange = state.exchange;
    const DeadlineTimer::Key deadline = deadlines->add(
        Clock::now() + outcome.limit, [weak = std::weak_ptr<Exchange>(exchange), past = std::move(outcome.past_limit)] {
          if (auto waiting = weak.lock()) waiting->respond(past);
        });
    const bool accepted = quick_workers->submit([this, exchange, deadline, work = std::move(outcome.limited)] {
      if (!exchange->settled()) {  // else past its limit while queued, or the client left
        try {
          exchange->respond(work());
        } catch (const std::exception& e) {
          exchange->respond(error_response(500, std::string("internal error: ") + e.what()));
        }
      }
      deadlines->cancel(deadline);
      exchange->finish_work();
    });
    if (!accepted) {
      deadlines->cancel(deadline);
      state.exchange.reset();
      Response busy = error_response(503, "the server has too many requests waiting; try again shortly");
      busy.headers.emplace_back("Retry-After", "1");
      return queue(connection, std::move(busy));
    }
    return continue_exchange(connection, state);
  }

  MHD_Result continue_exchange(MHD_Connection* connection, RequestState& state) {
    std::shared_ptr<Exchange> exchange = state.exchange;
    switch (exchange->phase_or_suspend()) {
      case Exchange::Phase::waiting: return MHD_YES;  // suspended until the worker has something
      case Exchange::Phase::whole: return queue(connection, exchange->take_whole());
      case Exchange::Phase::streaming: break;
    }
    auto* holder = new std::shared_ptr<Exchange>(exchange);
    MHD_Response* response = mhd().create_response_from_callback(
        MHD_SIZE_UNKNOWN, 4096,
        [](void* cls, uint64_t, char* buffer, size_t max) -> ssize_t {
          return (*static_cast<std::shared_ptr<Exchange>*>(cls))->read_stream(buffer, max);
        },
        holder, [](void* cls) { delete static_cast<std::shared_ptr<Exchange>*>(cls); });
    if (!response) {
      delete holder;
      return MHD_NO;
    }
    mhd().add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, exchange->stream_type().c_str());
    mhd().add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    mhd().add_response_header(response, "X-Accel-Buffering", "no");  // proxies pass pieces on at once
    add_common_headers(response);
    const MHD_Result queued =
        mhd().queue_response(connection, static_cast<unsigned>(exchange->stream_status()), response);
    mhd().destroy_response(response);
    return queued;
  }

  static MHD_Result collect_query(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* query = static_cast<std::map<std::string, std::string>*>(cls);
    if (key) query->emplace(url_decoded(key, true), value ? url_decoded(value, true) : "");
    return MHD_YES;
  }

  bool authorised(MHD_Connection* connection) const {
    const char* header = mhd().lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    if (!header) return false;
    std::string value = header;
    if (value.size() < 7 || strncasecmp(value.c_str(), "Bearer ", 7) != 0) return false;
    return vk::crypto::equal_in_constant_time(value.substr(7), *options.token);
  }

  MHD_Result unauthorised(MHD_Connection* connection) {
    Response r = error_response(401, "this server needs a token: send the header \"Authorization: Bearer TOKEN\"");
    r.headers.emplace_back("WWW-Authenticate", "Bearer");
    return queue(connection, std::move(r));
  }

  MHD_Result too_large(MHD_Connection* connection) {
    return queue(
        connection,
        error_response(413, "the request body is larger than " + std::to_string(options.max_body_bytes) + " bytes"),
        true);
  }

  // The headers every reply carries, whichever way it is written.
  std::vector<std::pair<std::string, std::string>> common_headers() const {
    return {{"X-Content-Type-Options", "nosniff"}, {"X-Vossikin-Served-By", served_by}};
  }

  void add_common_headers(MHD_Response* response) const {
    for (const auto& [name, value] : common_headers()) mhd().add_response_header(response, name.c_str(), value.c_str());
  }

  MHD_Result queue(MHD_Connection* connection, Response r, bool close = false) {
    // The body moves into the response as it is (a figure may be megabytes): no copy.
    auto* body = new std::string(std::move(r.body));
    MHD_Response* response = mhd().create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(), [](void* cls) { delete static_cast<std::string*>(cls); }, body);
    if (!response) {
      delete body;
      return MHD_NO;
    }
    mhd().add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.content_type.c_str());
    bool cache_set = false;
    for (const auto& [name, value] : r.headers) {
      mhd().add_response_header(response, name.c_str(), value.c_str());
      cache_set |= strcasecmp(name.c_str(), "Cache-Control") == 0;
    }
    if (!cache_set) mhd().add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    add_common_headers(response);
    if (close) mhd().add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = mhd().queue_response(connection, static_cast<unsigned>(r.status), response);
    mhd().destroy_response(response);
    return queued;
  }
};

namespace {

bool parse_ipv4(const std::string& host, sockaddr_in& out) {
  out = {};
  out.sin_family = AF_INET;
  return ::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}
bool parse_ipv6(const std::string& host, sockaddr_in6& out) {
  out = {};
  out.sin6_family = AF_INET6;
  return ::inet_pton(AF_INET6, host.c_str(), &out.sin6_addr) == 1;
}

}  // namespace

bool is_loopback_address(const std::string& host) {
  sockaddr_in v4;
  if (parse_ipv4(host, v4)) return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  sockaddr_in6 v6;
  if (parse_ipv6(host, v6)) return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  return false;
}

std::pair<std::string, int> parse_listen_address(const std::string& text) {
  const std::string form =
      " (expected HOST:PORT, e.g. 127.0.0.1:8470, 0.0.0.0:8470 or [::1]:8470; port 0 picks a free port)";
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos) throw vk::InvalidArgument("bad listen address " + text + form);
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon)
      throw vk::InvalidArgument("bad listen address " + text + form);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host == "localhost") host = "127.0.0.1";
  sockaddr_in v4;
  sockaddr_in6 v6;
  if (!parse_ipv4(host, v4) && !parse_ipv6(host, v6)) throw vk::InvalidArgument("bad listen address " + text + form);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535)
    throw vk::InvalidArgument("bad port in listen address " + text + form);
  return {host, std::stoi(port)};
}

HttpServer::HttpServer(ServerOptions options, Handler handler) : impl_(std::make_unique<Impl>()) {
  mhd();  // a missing libmicrohttpd fails here, before any thread starts
  Impl& s = *impl_;
  s.options = std::move(options);
  s.handler = std::move(handler);
  unsigned threads = s.options.threads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
  s.watch = std::make_unique<ConnectionWatch>(s.options.head_time_limit, s.options.max_connections_per_client);
  s.deadlines = std::make_unique<DeadlineTimer>();
  s.workers = std::make_unique<WorkerPool>(s.options.workers, s.options.max_waiting_work);
  s.quick_workers = std::make_unique<WorkerPool>(threads, s.options.max_connections);

  sockaddr_storage address{};
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME;
  sockaddr_in v4;
  sockaddr_in6 v6;
  if (parse_ipv4(s.options.host, v4)) {
    v4.sin_port = htons(static_cast<uint16_t>(s.options.port));
    std::memcpy(&address, &v4, sizeof v4);
  } else if (parse_ipv6(s.options.host, v6)) {
    v6.sin6_port = htons(static_cast<uint16_t>(s.options.port));
    std::memcpy(&address, &v6, sizeof v6);
    flags |= MHD_USE_IPv6;
  } else {
    throw vk::InvalidArgument("not an IP address to listen on: " + s.options.host);
  }
  errno = 0;
  s.daemon = mhd().start_daemon(
      flags, static_cast<uint16_t>(s.options.port), &Impl::on_accept, &s, &Impl::on_request, &s, MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<sockaddr*>(&address), MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_CONNECTION_LIMIT,
      s.options.max_connections, MHD_OPTION_CONNECTION_MEMORY_LIMIT, s.options.max_head_bytes,
      MHD_OPTION_CONNECTION_TIMEOUT, s.options.idle_seconds, MHD_OPTION_LISTEN_BACKLOG_SIZE, 511u,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed, &s, MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, &s,
      MHD_OPTION_UNESCAPE_CALLBACK, &keep_undecoded, nullptr, MHD_OPTION_END);
  if (!s.daemon) {
    const int err = errno;
    throw vk::Error(
        "cannot listen on " + s.options.host + ":" + std::to_string(s.options.port) +
        (err ? std::string(": ") + std::strerror(err) : std::string(" (address in use or not on this machine?)")));
  }
  const MHD_DaemonInfo* info = mhd().get_daemon_info(s.daemon, MHD_DAEMON_INFO_BIND_PORT);
  s.port = info ? info->port : s.options.port;
  s.served_by = (s.options.host.find(':') != std::string::npos ? "[" + s.options.host + "]" : s.options.host) + ":" +
                std::to_string(s.port);
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::url() const { return "http://" + impl_->served_by + "/"; }

void HttpServer::stop() {
  Impl& s = *impl_;
  std::lock_guard hold(s.stop_lock);
  if (s.stopped) return;
  s.stopped = true;
  s.stopping = true;
  // In-flight work finishes within the grace period; then streams are told to stop.
  const auto grace = Clock::now() + std::chrono::seconds(s.options.grace_seconds);
  if (!s.workers->wait_idle(grace) || !s.quick_workers->wait_idle(grace)) {
    s.past_grace = true;
    s.workers->wait_idle(Clock::now() + std::chrono::seconds(60));
    s.quick_workers->wait_idle(Clock::now() + std::chrono::seconds(60));
  }
  // Replies already produced are sent before the connections close.
  const auto flush = Clock::now() + std::chrono::seconds(5);
  while ((s.dispatching > 0 || s.suspended > 0 || s.open_exchanges > 0) && Clock::now() < flush)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  mhd().stop_daemon(s.daemon);
  s.workers.reset();
  s.quick_workers.reset();
  s.watch.reset();  // no connection is left for it to end
}

}  // namespace vk::serve
