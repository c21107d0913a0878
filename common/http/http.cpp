#include "vk/http.h"

#include "curl_library.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "vk/errors.h"
#include "vk/stop.h"
#include "vk/text.h"

namespace vk::http {

namespace {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_host_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == '~' || c == '%' || c == '[' || c == ']' || c == ':';
}

// scheme://host[:port] of a URL: what error messages name. The rest of a URL may hold
// a signed token or a query the user typed, which messages must not carry; neither may
// user:password@. A malformed URL ("host\path", "host;x") is cut at the first character
// that cannot belong to a host and port, so its tail stays out too.
std::string origin_of(std::string_view url) {
  size_t scheme_end = url.find("://");
  size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::string_view authority = url.substr(host_start);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  size_t host_end = 0;
  while (host_end < authority.size() && is_host_char(authority[host_end])) ++host_end;
  return std::string(url.substr(0, host_start)) + std::string(authority.substr(0, host_end));
}

struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl().slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* next = curl().slist_append(list, line.c_str());
    if (!next) throw std::bad_alloc();
    list = next;
  }
};

// Everything one transfer's callbacks share.
struct Transfer {
  Response response;
  const BodySink* sink = nullptr;  // null: keep the body in response.body
  const HeadersSeen* on_headers = nullptr;
  bool headers_delivered = false;
  bool head_complete = false;  // the blank line after the last reply's headers arrived
  bool connected = false;      // the connection is up and the request is going out
  bool stalled = false;
  bool overran = false;    // the whole exchange took longer than total_timeout_s
  bool too_large = false;  // the kept body would pass max_body_bytes
  bool stopped_by_sink = false;
  std::exception_ptr callback_error;
  long stall_timeout_s = 0;
  long total_timeout_s = 0;
  size_t max_body_bytes = 0;
  Clock::time_point started = Clock::now();
  Clock::time_point last_activity = started;
  curl_off_t last_dl = 0, last_ul = 0;

  void activity() { last_activity = Clock::now(); }

  void deliver_headers() {
    if (headers_delivered) return;
    headers_delivered = true;
    if (on_headers && *on_headers) (*on_headers)(response);
  }
};

size_t on_header_line(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->activity();
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: a 1xx interim reply or a followed redirect came before.
    t->response.headers.clear();
    t->response.reason.clear();
    t->head_complete = false;
    std::string_view rest = trim(line);
    size_t sp1 = rest.find(' ');
    if (sp1 != std::string_view::npos) {
      rest.remove_prefix(sp1 + 1);
      t->response.status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
      size_t sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) t->response.reason = vk::text::repair_utf8(trim(rest.substr(sp2 + 1)));
    }
    return len;
  }
  if (trim(line).empty()) {
    t->head_complete = true;
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->activity();
  try {
    t->deliver_headers();
    if (!t->sink) {
      if (t->max_body_bytes > 0 && t->response.body.size() + len > t->max_body_bytes) {
        t->too_large = true;
        return 0;
      }
      if (t->response.body.empty() && t->max_body_bytes > 0) {
        // An honest length within the bound is kept in one allocation.
        if (const std::string* length = t->response.header("Content-Length")) {
          unsigned long long announced = std::strtoull(length->c_str(), nullptr, 10);
          if (announced > t->max_body_bytes) {
            t->too_large = true;
            return 0;
          }
          t->response.body.reserve(static_cast<size_t>(announced));
        }
      }
      t->response.body.append(data, len);
      return len;
    }
    if (!(*t->sink)(data, len)) {
      t->stopped_by_sink = true;
      return 0;  // any other count stops the transfer
    }
    return len;
  } catch (...) {
    t->callback_error = std::current_exception();
    return 0;
  }
}

// Called once the connection is up, right before the request goes out.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->activity();
  return CURL_PREREQFUNC_OK;
}

// The stall limit: time since the last byte moved either way, once connected (the
// connect phase has its own limit). libcurl calls this at least about once a second.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->activity();
  }
  if (t->total_timeout_s > 0 && Clock::now() - t->started >= std::chrono::seconds(t->total_timeout_s)) {
    t->overran = true;
    return 1;
  }
  if (!t->connected || t->stall_timeout_s <= 0) return 0;
  if (Clock::now() - t->last_activity >= std::chrono::seconds(t->stall_timeout_s)) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// The transfer on a private multi handle, so that a stop request can wake the wait for
// data at once (curl_multi_wakeup) instead of at the next progress call.
CURLcode perform_stoppable(CURL* h, const vk::StopSignal& stop, bool& stopped) {
  CURLM* multi = curl().multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl().multi_add_handle(multi, h) != CURLM_OK) {
    curl().multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_OK;
  {
    auto wake = stop.subscribe([multi] { curl().multi_wakeup(multi); });
    int running = 1;
    while (running) {
      if (stop.stopped()) {
        stopped = true;
        break;
      }
      if (curl().multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running && curl().multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
    int queued = 0;
    while (CURLMsg* msg = curl().multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
    }
  }
  curl().multi_remove_handle(multi, h);
  curl().multi_cleanup(multi);
  return result;
}

void check(CURLcode code) {
  if (code != CURLE_OK)
    throw TransportError(std::string("HTTP client setup failed: ") + curl().easy_strerror(code), false);
}

}  // namespace

const std::string* Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return &value;
  }
  return nullptr;
}

struct Client::Impl {
  std::mutex mutex;
  CURL* handle = nullptr;

  Impl() {
    handle = curl().easy_init();
    if (!handle) throw TransportError("cannot start the HTTP client (libcurl)", false);
  }
  ~Impl() { curl().easy_cleanup(handle); }

  Response perform(const Request& request, const BodySink* sink, const HeadersSeen* on_headers);
};

Response Client::Impl::perform(const Request& request, const BodySink* sink, const HeadersSeen* on_headers) {
  std::lock_guard lock(mutex);
  // Reset clears options left by the previous call but keeps open connections.
  curl().easy_reset(handle);

  Transfer t;
  t.sink = sink;
  t.on_headers = on_headers;
  t.stall_timeout_s = request.stall_timeout_s;
  t.total_timeout_s = request.total_timeout_s;
  t.max_body_bytes = sink ? 0 : request.max_body_bytes;
  char error_text[CURL_ERROR_SIZE] = {0};

  CURL* h = handle;
  check(setopt<CURLOPT_URL>(h, request.url.c_str()));
  check(setopt<CURLOPT_PROTOCOLS_STR>(h, "http,https"));
  check(setopt<CURLOPT_REDIR_PROTOCOLS_STR>(h, "http,https"));
  check(setopt<CURLOPT_NOSIGNAL>(h, 1L));
  check(setopt<CURLOPT_ERRORBUFFER>(h, error_text));
  // Certificates are always verified, against the operating system's store.
  check(setopt<CURLOPT_SSL_VERIFYPEER>(h, 1L));
  check(setopt<CURLOPT_SSL_VERIFYHOST>(h, 2L));
#ifdef _WIN32
  check(setopt<CURLOPT_SSL_OPTIONS>(h, static_cast<long>(CURLSSLOPT_NATIVE_CA)));
#endif
  check(setopt<CURLOPT_FOLLOWLOCATION>(h, request.follow_redirects ? 1L : 0L));
  if (request.follow_redirects) check(setopt<CURLOPT_MAXREDIRS>(h, 10L));
  check(setopt<CURLOPT_CONNECTTIMEOUT>(h, request.connect_timeout_s > 0 ? request.connect_timeout_s : 0L));
  // libcurl's own whole-transfer limit, a second past ours, covers phases where the
  // progress callback is not called (name resolution); ours gives the message.
  if (request.total_timeout_s > 0) check(setopt<CURLOPT_TIMEOUT>(h, request.total_timeout_s + 1));

  check(setopt<CURLOPT_HEADERFUNCTION>(h, on_header_line));
  check(setopt<CURLOPT_HEADERDATA>(h, &t));
  check(setopt<CURLOPT_WRITEFUNCTION>(h, on_body));
  check(setopt<CURLOPT_WRITEDATA>(h, &t));
  check(setopt<CURLOPT_PREREQFUNCTION>(h, on_prereq));
  check(setopt<CURLOPT_PREREQDATA>(h, &t));
  check(setopt<CURLOPT_NOPROGRESS>(h, 0L));
  check(setopt<CURLOPT_XFERINFOFUNCTION>(h, on_progress));
  check(setopt<CURLOPT_XFERINFODATA>(h, &t));
  if (sink) check(setopt<CURLOPT_BUFFERSIZE>(h, 512L * 1024));

  const std::string& method = request.method;
  if (method == "GET") {
    check(setopt<CURLOPT_HTTPGET>(h, 1L));
  } else if (method == "HEAD") {
    check(setopt<CURLOPT_NOBODY>(h, 1L));
  } else {
    if (method != "POST") check(setopt<CURLOPT_CUSTOMREQUEST>(h, method.c_str()));
    if (method == "POST" || !request.body.empty()) {
      check(setopt<CURLOPT_POSTFIELDSIZE_LARGE>(h, static_cast<curl_off_t>(request.body.size())));
      check(setopt<CURLOPT_POSTFIELDS>(h, request.body.data()));
    }
  }

  CurlList headers;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "Content-Type")) has_content_type = true;
    // "Name;" is libcurl's form for a header with an empty value.
    headers.add(value.empty() ? name + ";" : name + ": " + value);
  }
  headers.add("Expect:");  // no 100-continue round trip before a body
  if (!has_content_type && !request.body.empty()) headers.add("Content-Type: application/octet-stream");
  check(setopt<CURLOPT_HTTPHEADER>(h, headers.list));

  bool stopped = false;
  CURLcode code = request.stop ? perform_stoppable(h, *request.stop, stopped) : curl().easy_perform(h);
  // Options point into this frame; clear them so the idle handle holds nothing stale.
  setopt<CURLOPT_HTTPHEADER>(h, nullptr);
  setopt<CURLOPT_ERRORBUFFER>(h, nullptr);

  if (t.callback_error) std::rethrow_exception(t.callback_error);
  if (stopped) throw vk::Stopped("the request to " + origin_of(request.url) + " was stopped");
  long status = 0;
  curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = status;

  const std::string origin = origin_of(request.url);
  if (code == CURLE_OK && !t.head_complete) {
    // libcurl takes a connection closed in the middle of the head for a reply without a
    // body; it is no reply at all.
    throw TransportError("the connection to " + origin + " closed before the reply's head was complete", true);
  }
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.stopped_by_sink)) {
    t.deliver_headers();
    return std::move(t.response);
  }

  const std::string detail = error_text[0] ? std::string(error_text) : std::string(curl().easy_strerror(code));
  if (t.too_large) {
    throw TransportError("the reply from " + origin + " is larger than " +
                             vk::text::with_commas(static_cast<long long>(t.max_body_bytes)) +
                             " bytes; refused rather than kept in memory",
                         true);
  }
  if (t.overran) {
    throw TimeoutError("the reply from " + origin + " took longer than " + std::to_string(request.total_timeout_s) +
                           " seconds in all; the server is sending too slowly",
                       true);
  }
  if (t.stalled) {
    throw TimeoutError("no data from " + origin + " for " + std::to_string(request.stall_timeout_s) +
                           " seconds; the server stopped answering",
                       true);
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    if (!t.connected) {
      throw TimeoutError("could not connect to " + origin + " within " + std::to_string(request.connect_timeout_s) +
                             " seconds; check the address and the network",
                         false);
    }
    throw TimeoutError("the connection to " + origin + " timed out: " + detail, true);
  }
  if (!t.connected) {
    throw TransportError("cannot connect to " + origin + ": " + detail, false);
  }
  throw TransportError("the connection to " + origin + " failed after the request was sent: " + detail, true);
}

Client::Client() : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;

Response Client::send(const Request& request) { return impl_->perform(request, nullptr, nullptr); }

Response Client::send_streaming(const Request& request, const BodySink& sink, const HeadersSeen& on_headers) {
  return impl_->perform(request, &sink, &on_headers);
}

std::string percent_encode(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace vk::http
