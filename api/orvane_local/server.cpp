/*
 * Answers the hosted service's HTTP routes from in-process state. A request with a body is first
 * judged on its head; route() then records the request, checks its key and passes that key to the
 * handler, which validates the fields and sends JSON. The key also selects the caller's memory and
 * goes with each evidence lookup. The constructor installs the routes, start() binds the port and
 * runs the listener on a thread of its own, and stop() ends and joins that thread. Handlers may
 * run at the same time: config is not changed after construction, and the request record has its
 * own mutex.
 */
#include "vk/orvane_local/server.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "evidence.h"
#include "guarded_server.h"
#include "memory.h"
#include "tools.h"
#include "validate.h"
#include "vk/crypto.h"
#include "vk/errors.h"
#include "vk/hosted/service.h"

namespace vk::orvane_local {

namespace hosted = vk::hosted;

namespace {

// Used both to register the file route and to build signed URLs, so that the two agree.
constexpr std::string_view FILES_PREFIX = "/files/";

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char, which a byte above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Compares without stopping at the first difference, so timing tells nothing of a key
// beyond its length.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  // XOR gives zero for equal bytes, and OR keeps any bit that differed: "ab" against "ac" leaves
  // 1, so the result is false.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(vk::json::dump(body), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  Json body = Json::object();
  body[hosted::reply::ERROR] = message;
  send_json(res, status, body);
}

// Standard Base64 without line breaks.
std::string base64_of(std::string_view bytes) {
  // Each group of up to 3 bytes becomes 4 characters, so 16 bytes need 4 * 6 = 24. EVP_EncodeBlock
  // also writes a closing NUL, which lands on the string's own terminator and is not counted in n.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Wall clock rather than a steady clock, because the expiry travels in the URL as Unix seconds.
long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Header names compare without regard to case, as in HTTP. The first match wins, and the pointer
// refers into this record, so it is valid only while the record lives unchanged.
const std::string* RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

// The state behind Server. Members are initialized in the order declared, so config must stay
// first: http and memory are built from it. The handlers capture this, so the object has to stay
// at one address, which the unique_ptr in Server provides.
struct Server::Impl {
  Config config;
  GuardedServer http;
  std::thread thread;
  // Zero until start() runs, then the bound port, or -1 after a failed bind.
  int port = 0;
  MemoryStore memory;
  EvidenceChain evidence;
  // Made afresh for each server object, so a signed URL from an earlier run is refused after a
  // restart.
  std::string url_secret = std::string(vk::crypto::as_chars(vk::crypto::random_bytes(32)));
  mutable std::mutex record_mutex;
  std::vector<RecordedRequest> recorded;

  explicit Impl(Config c)
      : config(std::move(c)),
        http(ConnectionLimits{config.head_timeout, config.max_connections_per_client},
             [this](const httplib::Request& req) { return refusal_before_body(req).has_value(); }),
        memory(MemoryLimits{config.memory_max_bytes, config.recall_context_tokens, config.recall_max_matches}) {}

  // Called before the key check, so refused requests are recorded too. The copy is built before
  // the lock is taken, which keeps other requests waiting just for the push_back.
  void record(const httplib::Request& req) {
    if (!config.record_requests) return;
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    size_t q = req.target.find('?');
    // The raw text after the question mark, still percent-encoded: /v1/ask?anchor=a%20b gives
    // anchor=a%20b.
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    std::lock_guard lock(record_mutex);
    recorded.push_back(std::move(r));
  }

  struct Refusal {
    int status;
    std::string message;
  };

  // Why the request's key is refused, or nothing when it is one the server was started with.
  std::optional<Refusal> key_refusal(const httplib::Request& req) const {
    std::string header(hosted::KEY_HEADER);
    if (!req.has_header(header)) return Refusal{401, "missing API key: send it in the " + header + " header"};
    std::string key = req.get_header_value(header);
    bool known = false;
    // Goes through every key even after a match, so the time taken does not show which key
    // matched. The refusals name the header but do not repeat the key that was sent.
    for (const auto& k : config.keys) known |= same_secret(key, k);
    if (!known) return Refusal{401, "invalid API key"};
    return std::nullopt;
  }

  // The caller's key when it is one the server was started with; otherwise answers 401.
  std::optional<std::string> authorize(const httplib::Request& req, httplib::Response& res) const {
    if (auto refused = key_refusal(req)) {
      send_error(res, refused->status, refused->message);
      return std::nullopt;
    }
    return req.get_header_value(std::string(hosted::KEY_HEADER));
  }

  // A request refused on its head alone, before a byte of its body is read: a body
  // larger than the bound, or a body sent to a /v1 route without a valid key.
  std::optional<Refusal> refusal_before_body(const httplib::Request& req) const {
    const bool chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    const std::string length_text = req.get_header_value("Content-Length");
    // A missing length counts as 0. A number too large for the type becomes its largest value, so
    // it fails the size check instead of wrapping to something small.
    unsigned long long length = length_text.empty() ? 0 : std::strtoull(length_text.c_str(), nullptr, 10);
    // Without a body there is nothing to refuse early, and the key check is left to route().
    if (length == 0 && !chunked) return std::nullopt;
    // Size is judged before the key, so an oversized body gets 413 whether or not the key is
    // valid.
    if (length > config.max_body_bytes) {
      return Refusal{413, "the body of " + length_text + " bytes is larger than the " +
                              std::to_string(config.max_body_bytes) + " bytes this server takes"};
    }
    // rfind with position 0 tests just the start of the path, so this means "begins with /v1/".
    // Other paths go on to their own handlers without a key.
    if (req.path.rfind("/v1/", 0) == 0) return key_refusal(req);
    return std::nullopt;
  }

  // One /v1 route: records, checks the key, then runs `handle` with the key.
  template <class F>
  httplib::Server::Handler route(F handle) {
    // handle is captured by copy because the returned closure runs long after install_routes has
    // returned.
    return [this, handle](const httplib::Request& req, httplib::Response& res) {
      record(req);
      auto key = authorize(req, res);
      if (!key) return;
      handle(*key, req, res);
    };
  }

  // The JSON object of a POST body; answers 422 and gives nothing otherwise.
  static std::optional<Json> body_of(const httplib::Request& req, httplib::Response& res) {
    Json body;
    try {
      body = vk::json::parse_strict(req.body);  // depth-checked: hostile nesting is no crash
    } catch (const JsonDecodeError&) {
      // The check is made on an empty object merely to carry the problem, so that bad JSON gets a
      // reply built the same way as a bad field.
      FieldCheck check(Json::object(), "body");
      check.problem("body", "the body is not valid JSON", "json_invalid");
      send_json(res, 422, check.reply());
      return std::nullopt;
    }
    // Text such as [1,2] is valid JSON but is refused here, because the handlers look fields up by
    // name.
    if (!body.is_object()) {
      FieldCheck check(body, "body");
      check.problem("body", "the body must be a JSON object", "type_error");
      send_json(res, 422, check.reply());
      return std::nullopt;
    }
    return body;
  }

  // Turns the query into a JSON object so that FieldCheck can test it like a body. Every value is
  // text, and a repeated name keeps one value.
  static Json query_of(const httplib::Request& req) {
    Json q = Json::object();
    for (const auto& [k, v] : req.params) q[k] = v;
    return q;
  }

  // The caller must have checked that reader_file is set. With a lifetime of 600, a URL made at
  // second 1000 carries expires=1600. The signature covers the plain name, while the path carries
  // it percent-encoded; serve_file compares the decoded form.
  std::string signed_file_url() const {
    std::string name = config.reader_file->filename().string();
    std::string expires = std::to_string(unix_now() + config.signed_url_seconds);
    std::string sig = signature(name, expires);
    return base_url() + std::string(FILES_PREFIX) + vk::http::percent_encode(name) + "?expires=" + expires +
           "&sig=" + sig;
  }

  std::string signature(const std::string& name, const std::string& expires) const {
    // The newline keeps the two parts apart. Without it, name a1 with expiry 23 and name a with
    // expiry 123 would give the same signature.
    return vk::crypto::to_hex(vk::crypto::hmac_sha256(url_secret, name + "\n" + expires));
  }

  std::string base_url() const {
    std::string host = config.host;
    if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
    if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(port);
  }

  void install_routes();
  void serve_file(const httplib::Request& req, httplib::Response& res);
};

// Runs once, from the constructor. httplib takes the first pattern that matches in order of
// registration, so the catch-all routes have to stay last.
void Server::Impl::install_routes() {
  http.set_tcp_nodelay(true);
  // A chunked body has no length to refuse up front: its reading stops at the bound.
  http.set_payload_max_length(config.max_body_bytes);
  // Applies the same test that the constructor gives to GuardedServer, and turns a refusal into a
  // reply with a status and a message.
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    auto refused = refusal_before_body(req);
    if (!refused) return httplib::Server::HandlerResponse::Unhandled;
    // Handled requests do not reach route(), so they are recorded here, before their body has been
    // read.
    record(req);
    send_error(res, refused->status, refused->message);
    // The unread body may still be on its way. On a connection kept open, those bytes would be
    // taken for the start of the next request.
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Idle keep-alive connections end soon, so that stopping never waits long for them.
  http.set_keep_alive_timeout(1);
  // This path does two jobs: with an action parameter it hands out the reader URL, and without one
  // it needs an anchor and answers with discoveries.
  http.Get(std::string(hosted::ASK_PATH),
           route([this](const std::string&, const httplib::Request& req, httplib::Response& res) {
             Json query = query_of(req);
             if (req.has_param(std::string(hosted::field::ACTION))) {
               if (req.get_param_value(std::string(hosted::field::ACTION)) != hosted::action::READER_URL) {
                 FieldCheck check(query, "query");
                 check.problem(hosted::field::ACTION, "unknown action; the one action here is reader_url",
                               "value_error");
                 return send_json(res, 422, check.reply());
               }
               // A fixed URL from the configuration wins over the local file. With neither set,
               // the answer is 404.
               std::string url = config.reader_url;
               if (url.empty() && config.reader_file) url = signed_file_url();
               if (url.empty()) return send_error(res, 404, "no reader model file is served here");
               Json reply = Json::object();
               reply[hosted::reply::URL] = url;
               reply["expires_in"] = config.signed_url_seconds;
               return send_json(res, 200, reply);
             }
             FieldCheck check(query, "query");
             if (!check.require(hosted::field::ANCHOR, Shape::Text).ok()) return send_json(res, 422, check.reply());
             send_json(res, 200, discover_reply(req.get_param_value(std::string(hosted::field::ANCHOR))));
           }));

  http.Get(std::string(hosted::VERIFY_PATH),
           route([](const std::string&, const httplib::Request& req, httplib::Response& res) {
             Json query = query_of(req);
             FieldCheck check(query, "query");
             if (!check.require(hosted::field::ANCHOR, Shape::Text).require(hosted::field::TARGET, Shape::Text).ok()) {
               return send_json(res, 422, check.reply());
             }
             // claim may be left out, and value() then supplies an empty string. The other two
             // were checked above to be text.
             send_json(res, 200,
                       verify_reply(query[hosted::field::ANCHOR], query[hosted::field::TARGET],
                                    query.value(std::string(hosted::field::CLAIM), std::string())));
           }));

  http.Get(std::string(hosted::SPACES_PATH),
           route([this](const std::string&, const httplib::Request&, httplib::Response& res) {
             send_json(res, 200, spaces_reply(config.spaces));
           }));

  // The synthesis tools: checked, answered, and each answer recorded in the evidence chain.
  struct Synthesis {
    // One row for each tool. The lambdas in the table capture nothing, which is what lets them
    // convert to plain function pointers; kind is the name stored with the evidence.
    std::string_view path, kind;
    void (*check)(FieldCheck&);
    Json (*answer)(const Json&);
  };
  // Static because the handlers below keep a reference to their row, and they run after this
  // function has returned.
  static const Synthesis synthesis[] = {
      {hosted::SWANSON_PATH, "swanson",
       [](FieldCheck& c) {
         c.require(hosted::field::SPACE, Shape::Text)
             .require(hosted::field::ANCHOR, Shape::TextOrTextList)
             .optional(hosted::field::WEIGHTING, Shape::TextOrNull)
             .optional(hosted::field::RANK_BY, Shape::TextOrNull)
             .optional(hosted::field::TOP_N, Shape::Integer);
       },
       swanson_reply},
      {hosted::RINGS_PATH, "rings",
       [](FieldCheck& c) {
         // Here the anchor may be missing, unlike for swanson, where it is required.
         c.require(hosted::field::SPACE, Shape::Text)
             .optional(hosted::field::ANCHOR, Shape::TextOrTextList)
             .optional(hosted::field::MAX_RINGS, Shape::Integer)
             .optional(hosted::field::TOP_PER_RING, Shape::Integer);
       },
       rings_reply},
      {hosted::MULTIMETHOD_PATH, "multimethod",
       [](FieldCheck& c) {
         c.require(hosted::field::SPACE, Shape::Text)
             .require(hosted::field::ANCHOR_GROUPS, Shape::Object)
             .require(hosted::field::PRIMARY_ANCHOR, Shape::Text)
             .optional(hosted::field::TOP_PER_METHOD, Shape::Integer);
       },
       multimethod_reply},
  };
  for (const Synthesis& s : synthesis) {
    http.Post(std::string(s.path),
              route([this, &s](const std::string& key, const httplib::Request& req, httplib::Response& res) {
                auto body = body_of(req, res);
                if (!body) return;
                FieldCheck check(*body, "body");
                s.check(check);
                if (!check.ok()) return send_json(res, 422, check.reply());
                // The conversion to a string relies on the check above having found space to be
                // text.
                std::string space = (*body)[hosted::field::SPACE];
                // Tested after the fields, so a malformed body gets 422 even when its space is
                // unknown too.
                if (std::find(config.spaces.begin(), config.spaces.end(), space) == config.spaces.end()) {
                  return send_error(res, 404, "unknown space: " + space + " (GET /v1/spaces lists the spaces)");
                }
                Json reply = s.answer(*body);
                // The right side is evaluated first, so record() sees the reply without an event
                // id, and the id is added to what the client gets.
                reply[hosted::reply::EVENT_ID] = evidence.record(key, std::string(s.kind), *body, reply);
                send_json(res, 200, reply);
              }));
  }

  http.Get(std::string(hosted::EVIDENCE_PATH) + "(.+)",
           route([this](const std::string& key, const httplib::Request& req, httplib::Response& res) {
             std::string id = req.matches[1];
             auto event = evidence.find(key, id);
             if (!event) return send_error(res, 404, "no evidence event with this id");
             send_json(res, 200, *event);
           }));

  http.Get(std::string(hosted::MEM_PATH),
           route([this](const std::string& key, const httplib::Request& req, httplib::Response& res) {
             // A missing action reads as an empty string, so it is refused with the same 422 as an
             // unknown one.
             if (req.get_param_value(std::string(hosted::field::ACTION)) != hosted::action::SALT) {
               FieldCheck check(query_of(req), "query");
               check.problem(hosted::field::ACTION, "the one action of GET /v1/mem is salt", "value_error");
               return send_json(res, 422, check.reply());
             }
             Json reply = Json::object();
             // The salt is raw bytes, which JSON text cannot carry as they are, so its 16 bytes go
             // out as 24 Base64 characters.
             reply[hosted::reply::SALT] = base64_of(memory.salt_for(key));
             send_json(res, 200, reply);
           }));

  http.Post(std::string(hosted::MEM_PATH),
            route([this](const std::string& key, const httplib::Request& req, httplib::Response& res) {
              auto body = body_of(req, res);
              if (!body) return;
              FieldCheck check(*body, "body");
              // The action is checked alone first, because it decides which other fields are
              // required.
              if (!check.require(hosted::field::ACTION, Shape::Text).ok()) return send_json(res, 422, check.reply());
              std::string act = (*body)[hosted::field::ACTION];
              if (act == hosted::action::REMEMBER) {
                check.require(hosted::field::SEQ, Shape::TextList)
                    .require(hosted::field::DICT, Shape::TextMap)
                    .optional(hosted::field::ID, Shape::Text)
                    .optional(hosted::field::TITLE_ENC, Shape::Text);
                if (!check.ok()) return send_json(res, 422, check.reply());
                auto seq = (*body)[hosted::field::SEQ].get<std::vector<std::string>>();
                auto dict = (*body)[hosted::field::DICT].get<std::map<std::string, std::string>>();
                // Keeps the rule that each token id stored in seq has its surface, so that recall
                // can return one for every token. seq a, b with a dict holding just a gets 422.
                // Extra entries in dict are accepted.
                for (const auto& tid : seq) {
                  if (!dict.count(tid)) {
                    check.problem(hosted::field::DICT, "every token id of seq needs its sealed surface in dict",
                                  "value_error");
                    return send_json(res, 422, check.reply());
                  }
                }
                // An id that was not sent stays unset, which makes remember() create a new one
                // instead of replacing an item.
                std::optional<std::string> id, title;
                if (body->contains(hosted::field::ID)) id = (*body)[hosted::field::ID].get<std::string>();
                if (body->contains(hosted::field::TITLE_ENC))
                  title = (*body)[hosted::field::TITLE_ENC].get<std::string>();
                try {
                  send_json(res, 200, memory.remember(key, std::move(seq), std::move(dict), id, title));
                } catch (const QuotaExceeded& e) {
                  // The quota is the one failure turned into a reply here. Other exceptions go on
                  // to the exception handler and become 500.
                  send_error(res, 413, e.what());
                }
              } else if (act == hosted::action::RECALL) {
                if (!check.require(hosted::field::QSEQ, Shape::TextList).ok())
                  return send_json(res, 422, check.reply());
                send_json(res, 200, memory.recall(key, (*body)[hosted::field::QSEQ].get<std::vector<std::string>>()));
              } else {
                check.problem(hosted::field::ACTION, "unknown action; POST /v1/mem takes remember or recall",
                              "value_error");
                send_json(res, 422, check.reply());
              }
            }));

  // The reader model file, behind a signed, expiring URL and no key.
  http.Get(std::string(FILES_PREFIX) + "(.+)", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    serve_file(req, res);
  });

  // Asks for no key, so a mistyped path without a body gets 404 rather than 401.
  auto unknown = [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    send_error(res, 404, "no such route: " + req.method + " " + req.path);
  };
  http.Get(".*", unknown);
  http.Post(".*", unknown);
  http.Put(".*", unknown);
  http.Delete(".*", unknown);

  // The exception's text is left out of the reply, since it could hold details of the server or of
  // the request.
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    send_error(res, 500, "internal error");
  });
}

// Checks the URL first and opens the file second, so a request without a valid signature learns
// nothing about whether the file can be read.
void Server::Impl::serve_file(const httplib::Request& req, httplib::Response& res) {
  if (!config.reader_file) return send_error(res, 404, "no file is served here");
  std::string name = config.reader_file->filename().string();
  std::string expires = req.get_param_value("expires");
  std::string sig = req.get_param_value("sig");
  // The tests before stoll keep it from throwing: digits alone, and at most 18 of them, fit in a
  // long long. The URL still works during the very second it names.
  bool fresh = !expires.empty() && expires.find_first_not_of("0123456789") == std::string::npos &&
               expires.size() < 19 && std::stoll(expires) >= unix_now();
  // The name has to match as well as the signature. All of these failures share one message, so
  // the reply does not tell which test failed.
  if (req.matches[1] != name || !fresh || !same_secret(sig, signature(name, expires))) {
    return send_error(res, 403, "invalid or expired signed URL; ask /v1/ask?action=reader_url for a new one");
  }
  // The size and the bytes both come from this one descriptor, so replacing the file under its
  // name during a download does not mix two files.
  int fd = ::open(config.reader_file->c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    return send_error(res, 404, "the served file cannot be read");
  }
  // A range that starts at or past the end selects nothing: 416, naming the size.
  if (!req.ranges.empty()) {
    // httplib gives bytes=100- as 100 and -1, and bytes=-500 as -1 and 500. For a file of 1000
    // bytes, a start of 999 is served and 1000 is refused; a suffix of length 0 selects nothing.
    const auto [first, last] = req.ranges.front();
    const bool past_end = first >= 0 ? first >= st.st_size : last == 0;
    if (past_end || st.st_size == 0) {
      ::close(fd);
      res.set_header("Content-Range", "bytes */" + std::to_string(st.st_size));
      return send_error(
          res, 416,
          "the range asked for starts at or past the end of the file (" + std::to_string(st.st_size) + " bytes)");
    }
  }
  // From here the descriptor belongs to the shared pointer. httplib may copy the provider, and the
  // last copy to go closes the file, also when the client leaves halfway.
  auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  res.set_content_provider(static_cast<size_t>(st.st_size), "application/octet-stream",
                           [file](size_t offset, size_t length, httplib::DataSink& sink) {
                             // Sends at most 256 KiB a call, and httplib calls again with a later
                             // offset: 600 KiB go out as 256, 256 and 88. This keeps a large file
                             // out of memory.
                             std::vector<char> buf(std::min<size_t>(length, 256 * 1024));
                             ssize_t n = ::pread(*file, buf.data(), buf.size(), static_cast<off_t>(offset));
                             // Zero bytes mean the file has become shorter since its size was
                             // read. The promised length can no longer be met, so the transfer is
                             // broken off.
                             if (n <= 0) return false;
                             return sink.write(buf.data(), static_cast<size_t>(n));
                           });
}

Server::Server(Config config) : impl_(std::make_unique<Impl>(std::move(config))) { impl_->install_routes(); }

// Destroying a std::thread that is still joinable ends the process, so the listener is joined
// first.
Server::~Server() { stop(); }

void Server::start() {
  Impl& s = *impl_;
  // A joinable thread means the server is already running, so a second start() does nothing.
  if (s.thread.joinable()) return;
  if (s.config.port == 0) {
    s.port = s.http.bind_to_any_port(s.config.host);
  } else {
    // Turns the yes or no of a fixed port into the same form as the other branch: a port number,
    // or -1 for failure.
    s.port = s.http.bind_to_port(s.config.host, s.config.port) ? s.config.port : -1;
  }
  if (s.port > 0) s.http.raise_backlog();
  if (s.port <= 0) {
    // Thrown before the thread exists, so the stop() in the destructor finds nothing to join.
    throw vk::Error("orvane-local cannot listen on " + s.config.host + ":" + std::to_string(s.config.port) +
                    " (the port may be in use, or the address not this machine's)");
  }
  // Set once listening has returned. Without it, a listener that ended before it was seen running
  // would leave the wait below looping for good.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  s.thread = std::thread([&s, ended] {
    s.http.listen_after_bind();
    *ended = true;
  });
  // The listener's stop() does nothing until its loop runs: wait for it, so that a stop
  // right after start never hangs.
  while (!s.http.is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Server::stop() {
  Impl& s = *impl_;
  if (!s.thread.joinable()) return;
  // Has to come before the join, which waits until the listening loop has returned.
  s.http.stop();
  s.thread.join();
}

int Server::port() const { return impl_->port; }

std::string Server::base_url() const { return impl_->base_url(); }

// Returns a copy made under the lock, so the caller can read it while new requests are being
// recorded.
std::vector<RecordedRequest> Server::requests() const {
  std::lock_guard lock(impl_->record_mutex);
  return impl_->recorded;
}

void Server::clear_requests() {
  std::lock_guard lock(impl_->record_mutex);
  impl_->recorded.clear();
}

}  // namespace vk::orvane_local
