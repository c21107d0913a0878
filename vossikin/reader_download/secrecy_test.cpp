// The API key and the signed URL's token stay where they belong: the key goes only to
// the signing request of the hosted service, never to a file server or to a host that a
// redirect names (download_test checks the file requests of orvane-local's signed URLs),
// and no error message of the download carries the key or the query of
// a signed URL, whatever the service or the file server answers. Certificates of HTTPS
// peers are verified.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "vk/errors.h"
#include "vk/json.h"
#include "vk/reader_download/download.h"
#include "vk/testing/common/raw_peer.h"
#include "vk/testing/common/self_signed_https.h"
#include "vk/testing/reader_download/cutting_file_server.h"
#include "vk/testing/reader_download/test_env.h"

namespace vk::reader_download::test {
namespace {

// The checks search for the tail SECRET123 alone, so a message that drops the prefix but shows the
// rest still fails.
constexpr const char* kKey = "vk_live_SECRET123";
constexpr const char* kSig = "SIGSECRET456";

// A loopback host that answers every GET with `answer` and keeps every request whole
// (request line, headers, body), so a test can search them for secrets.
class RecordingHost {
 public:
  explicit RecordingHost(std::function<void(const httplib::Request&, httplib::Response&)> answer)
      : answer_(std::move(answer)) {
    // The pattern matches any path, so a request to an unexpected path is recorded too instead of
    // getting an unrecorded 404.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::string seen = req.method + " " + req.target + "\n";
      for (const auto& [k, v] : req.headers) seen += k + ": " + v + "\n";
      seen += req.body;
      {
        // Handlers run on the server's threads while the test reads seen(). The lock covers only
        // the push, so a slow answer does not block readers.
        std::lock_guard lock(mutex_);
        seen_.push_back(std::move(seen));
      }
      answer_(req, res);
    });
    // Binding before the thread starts makes the port known to base(). The wait below ensures that
    // the server is running before a test uses it or the destructor stops it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RecordingHost() {
    // Stopping makes listen_after_bind return. Without it the join would wait forever, and
    // destroying a thread that was not joined would end the program.
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so callers can walk it while more requests arrive.
    return seen_;
  }

 private:
  std::function<void(const httplib::Request&, httplib::Response&)> answer_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// A signing service that hands out `url` for the key, like the hosted service does.
RecordingHost signing_service(const std::string& url) {
  // The host is built directly in the caller's variable, which matters because its handler holds
  // `this` and its mutex cannot be moved. The URL is captured by value since the handler outlives
  // this call.
  return RecordingHost([url](const httplib::Request& req, httplib::Response& res) {
    // A missing or different key gets 401 and no URL, so a case reaches its file host only if the
    // key arrived in this header.
    if (req.get_header_value("X-Veldmoran-Key") != kKey) {
      res.status = 401;
      res.set_content(R"({"error": "invalid API key"})", "application/json");
      return;
    }
    res.set_content(vk::json::dump(vk::json::Json{{"url", url}}), "application/json");
  });
}

class ReaderDownloadSecrecy : public HomeFixture {
 protected:
  // Runs a signed download through `service`; gives the error message ("" for none).
  std::string signed_download(const std::string& service) {
    try {
      // With no URL but a key and a service base, download has to ask the service for the signed
      // link first.
      download(std::nullopt, std::string(kKey), service, {}, CHUNK_BYTES, size, digest);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  static void expect_clean(const std::string& text, const std::string& where) {
    // Three searches: the key, the token, and the parameter name, so a query whose value was cut
    // short or masked is caught as well.
    EXPECT_EQ(text.find("SECRET123"), std::string::npos) << where << " holds the key: " << text;
    EXPECT_EQ(text.find(kSig), std::string::npos) << where << " holds the signed URL's token: " << text;
    EXPECT_EQ(text.find("sig="), std::string::npos) << where << " holds the signed URL's query: " << text;
  }
};

TEST_F(ReaderDownloadSecrecy, FileServerFailuresNameNeitherKeyNorSignedQuery) {
  const std::string query = "/model.gguf?expires=99&sig=" + std::string(kSig);
  RecordingHost elsewhere([](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such file", "text/plain");
  });
  RecordingHost refusing([&](const httplib::Request& req, httplib::Response& res) {
    res.status = 403;
    res.set_content("signature expired for " + req.target, "text/plain");  // servers echo the URL
  });
  RecordingHost redirecting([&](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(elsewhere.base() + req.target, 302);  // to a mirror, query and all
  });
  RecordingHost corrupt([&](const httplib::Request&, httplib::Response& res) {
    // The length is right and the bytes are wrong, so the size check passes and only the digest
    // can reject the file.
    res.set_content(std::string(content.size(), 'x'), "application/octet-stream");
  });
  vk::reader_download::testing::CuttingFileServer cutting(content);
  // The connection ends after 1000 bytes of the file, so this case fails in the middle of the body
  // rather than while connecting.
  cutting.cut_next(1000, vk::reader_download::testing::Cut::Fin);
  vk::http::testing::SelfSignedHttpsServer untrusted;
  const std::string nobody = "http://127.0.0.1:" + std::to_string(vk::http::testing::free_port());

  struct Case {
    const char* what;
    std::string file_url;
  } cases[] = {
      {"error status", refusing.base() + query},
      {"redirect to a failing mirror", redirecting.base() + query},
      {"connection refused", nobody + query},
      {"connection cut", cutting.url() + "?expires=99&sig=" + kSig},
      {"untrusted certificate", untrusted.base_url() + query},
      {"wrong digest", corrupt.base() + query},
      {"malformed URL", "http://127.0.0.1:1\\model.gguf?sig=" + std::string(kSig)},
  };
  for (const Case& c : cases) {
    // A new service for each case, so the count of one below covers this case's signing request
    // alone.
    RecordingHost service = signing_service(c.file_url);
    std::string message = signed_download(service.base());
    EXPECT_FALSE(message.empty()) << c.what << ": no error";
    expect_clean(message, c.what);
    ASSERT_EQ(service.seen().size(), 1u) << c.what;
    EXPECT_NE(service.seen()[0].find(kKey), std::string::npos) << c.what << ": the signing request carries the key";
    // Clears what a case left, such as the 1000 bytes of the cut connection, so that the next case
    // starts from byte 0 instead of resuming.
    std::filesystem::remove(partial());
  }
  // Every request the file hosts saw: no key.
  for (const RecordingHost* host : {&elsewhere, &refusing, &redirecting, &corrupt}) {
    for (const std::string& request : host->seen()) {
      EXPECT_EQ(request.find("SECRET123"), std::string::npos) << "a file host got the key:\n" << request;
    }
  }
  // Only the redirect case leads here. The count shows that the redirect was followed, so the
  // search for the key above had a real request from the mirror to look at.
  EXPECT_EQ(elsewhere.seen().size(), 1u) << "the mirror was reached";
  // The certificate is rejected during the TLS handshake, before any HTTP request is sent.
  EXPECT_EQ(untrusted.requests(), 0);
}

TEST_F(ReaderDownloadSecrecy, TheSigningRequestFollowsNoRedirectOfAnyKind) {
  RecordingHost elsewhere([](const httplib::Request&, httplib::Response& res) {
    // A valid signing reply: if the redirect were followed, authorized_url would succeed and the
    // test would reach ADD_FAILURE.
    res.set_content(R"({"url": "http://127.0.0.1:1/never"})", "application/json");
  });
  for (int status : {301, 302, 303, 307, 308}) {
    RecordingHost redirecting([&](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(elsewhere.base() + req.target, status);
    });
    try {
      authorized_url(kKey, redirecting.base());
      ADD_FAILURE() << status << ": no error";
    } catch (const vk::HttpStatusError& e) {
      // The error carries the redirect's own status, so the 3xx reply itself was treated as the
      // failure.
      EXPECT_EQ(e.status, status);
      expect_clean(e.what(), "the message");
    }
  }
  // This host is shared by all five statuses, so one check after the loop covers them all.
  EXPECT_TRUE(elsewhere.seen().empty()) << "a redirect's host was asked, key and all";
}

TEST_F(ReaderDownloadSecrecy, ServiceRepliesThatEchoTheKeyDoNotPutItInMessages) {
  // The first two cases fail by status. The other two answer 200 and fail on the content: one body
  // is a string without its closing quote, the other is valid JSON that has no url.
  struct Case {
    const char* what;
    int status;
    std::string body;
  } cases[] = {
      {"refusal naming the key", 401, R"({"error": "invalid API key vk_live_SECRET123"})"},
      {"server error naming the key", 500, R"({"error": "no quota left for vk_live_SECRET123"})"},
      {"reply that is not JSON", 200, R"("key vk_live_SECRET123 accepted, but)"},
      {"reply without url", 200, R"({"detail": "vk_live_SECRET123"})"},
  };
  for (const Case& c : cases) {
    RecordingHost service([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    try {
      authorized_url(kKey, service.base());
      ADD_FAILURE() << c.what << ": no error";
    } catch (const vk::HttpStatusError& e) {
      expect_clean(e.what(), c.what);
      // This error also keeps the reply's body, a second place where an echoed key could surface.
      expect_clean(e.body, std::string(c.what) + " (the error's body)");
    } catch (const vk::Error& e) {
      expect_clean(e.what(), c.what);
    }
  }
}

TEST_F(ReaderDownloadSecrecy, HttpsPeersWithAnUntrustedCertificateAreRefused) {
  vk::http::testing::SelfSignedHttpsServer server;
  // True only for a transport error that names a self-signed certificate, in either spelling.
  // Success or a transport error for another reason gives false, and other exceptions escape and
  // fail the test.
  auto refused_for_the_certificate = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const vk::TransportError& e) {
      std::string m = e.what();
      return m.find("certificate") != std::string::npos &&
             (m.find("self-signed") != std::string::npos || m.find("self signed") != std::string::npos);
    }
    return false;
  };
  // As the file server: nothing is written.
  EXPECT_TRUE(refused_for_the_certificate(
      [&] { download(server.base_url() + "/model.gguf", std::nullopt, std::nullopt, {}, CHUNK_BYTES, size, digest); }));
  EXPECT_FALSE(std::filesystem::exists(partial()));
  // The second attempt starts with 500 bytes on disk, to show that a refused connection neither
  // empties nor extends an existing partial file.
  write_partial(content.substr(0, 500));
  EXPECT_TRUE(refused_for_the_certificate(
      [&] { download(server.base_url() + "/model.gguf", std::nullopt, std::nullopt, {}, CHUNK_BYTES, size, digest); }));
  EXPECT_EQ(vk::fs::read_file(partial()), content.substr(0, 500));
  // As the signing service: the key never gets through.
  EXPECT_TRUE(refused_for_the_certificate([&] { authorized_url(kKey, server.base_url()); }));
  EXPECT_TRUE(refused_for_the_certificate(
      [&] { download(std::nullopt, std::string(kKey), server.base_url(), {}, CHUNK_BYTES, size, digest); }));
  // Counts over all four attempts: no HTTP request arrived, so neither signing attempt delivered
  // the key.
  EXPECT_EQ(server.requests(), 0);
  EXPECT_FALSE(std::filesystem::exists(model()));
  // A client that accepts this certificate gets an answer, so the zero above comes from the
  // refusals and not from a dead server.
  EXPECT_EQ(server.trusting_get("/"), 200) << "the server itself works";
}

}  // namespace
}  // namespace vk::reader_download::test
