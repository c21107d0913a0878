// The reader download against real peers: nginx as the file server (Range and 206 as
// nginx does them), cpp-httplib servers for file servers that misbehave, and
// orvane-local as the service that signs download links.
#include "vk/reader_download/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "vk/errors.h"
#include "vk/orvane_local/server.h"
#include "vk/testing/reader_download/nginx_peer.h"
#include "vk/testing/reader_download/test_env.h"

namespace vk::reader_download::test {
namespace {

// The suite of tests that need only the temporary home.
class ReaderDownload : public HomeFixture {};

using vk::testing::NginxPeer;

// Collects progress reports in the order they arrive, so a test can compare the whole sequence
// with exact block ends. The callback from fn() holds a pointer to this object, which must
// therefore stay in place until the download has returned.
struct Calls {
  std::vector<std::pair<int64_t, int64_t>> seen;
  Progress fn() {
    return [this](int64_t done, int64_t total) { seen.emplace_back(done, total); };
  }
};

// Turns a thrown std::exception into its text. A call that returns normally yields the marker "<no
// error>", so a missing error shows up as a readable mismatch instead of passing unnoticed.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Runs each test against a live nginx that serves the fixture's `content` as model.gguf. Files
// that a test adds later with serve() are reachable through the same server.
class NginxDownload : public HomeFixture {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from this SetUp only, leaving nginx_ null. The test body is then not run,
    // but a derived SetUp goes on unless it checks IsSkipped() itself.
    if (auto why = NginxPeer::unavailable_reason()) GTEST_SKIP() << *why;
    serve("model.gguf", content);
    nginx_ = std::make_unique<NginxPeer>(www_.path());
  }
  std::filesystem::path fetch(const Progress& p = {}) {
    // The URL is explicit and there is no key, so no signing service is involved. Passing the size
    // and digest of the small test content lets the full verification run without the real model.
    return download(nginx_->url("model.gguf"), std::nullopt, std::nullopt, p, CHUNK_BYTES, size, digest);
  }
  std::unique_ptr<NginxPeer> nginx_;
};

TEST_F(NginxDownload, FreshDownloadStreamsBlocksAndPutsTheVerifiedFileInPlace) {
  Calls calls;
  EXPECT_EQ(fetch(calls.fn()), model());
  EXPECT_EQ(vk::fs::read_file(model()), content);
  EXPECT_FALSE(std::filesystem::exists(partial()));
  // The content is 3,146,962 bytes: three full blocks of 1,048,576 and a rest of 1,234. The first
  // three reports come from add() as each block fills, the fourth from finish() at the end of the
  // stream.
  std::vector<std::pair<int64_t, int64_t>> expected = {{1 * MiB, size}, {2 * MiB, size}, {3 * MiB, size}, {size, size}};
  EXPECT_EQ(calls.seen, expected);
  auto log = nginx_->access_log(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].range, "-") << "no Range header without a partial file";
  EXPECT_EQ(log[0].status, 200);
  EXPECT_TRUE(is_installed(size));

  // Installed: given at once, nothing requested.
  EXPECT_EQ(fetch(), model());
  // The installed check returns before any request is built, so the count stays at the one request
  // of the first fetch.
  EXPECT_EQ(nginx_->access_log().size(), 1u);
}

TEST_F(NginxDownload, ResumesFromA500BytePartialFile) {
  write_partial(content.substr(0, 500));
  Calls calls;
  EXPECT_EQ(fetch(calls.fn()), model());
  EXPECT_EQ(vk::fs::read_file(model()), content);
  ASSERT_FALSE(calls.seen.empty());
  // Blocks are counted from the resume offset, not from the start of the file: the first report is
  // at 500 + 1,048,576 = 1,049,076. The reported count still includes the 500 bytes that were
  // already there.
  EXPECT_EQ(calls.seen.front(), std::make_pair(static_cast<int64_t>(500 + MiB), size));
  EXPECT_EQ(calls.seen.back(), std::make_pair(size, size));
  auto log = nginx_->access_log(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].range, "bytes=500-");
  EXPECT_EQ(log[0].status, 206);
}

TEST_F(NginxDownload, AnInterruptedTransferResumesToAVerifiedFile) {
  int blocks = 0;
  std::string err = error_of([&] {
    fetch([&](int64_t, int64_t) {
      // The exception leaves through the writer and the streaming call. The report comes after the
      // block has been written, and a network piece is split at the block's end, so exactly two
      // blocks are on disk when this is thrown.
      if (++blocks == 2) throw vk::Error("stopped by the user");
    });
  });
  EXPECT_EQ(err, "stopped by the user");
  ASSERT_TRUE(std::filesystem::exists(partial()));
  EXPECT_EQ(std::filesystem::file_size(partial()), 2 * MiB) << "every byte written stays";
  EXPECT_FALSE(std::filesystem::exists(model()));

  EXPECT_EQ(fetch(), model());
  EXPECT_EQ(vk::fs::read_file(model()), content);
  auto log = nginx_->access_log(2);
  ASSERT_EQ(log.size(), 2u);
  // The offset is the size of the partial file, 2 * 1,048,576 = 2,097,152, so nothing received
  // before the stop is asked for again.
  EXPECT_EQ(log[1].range, "bytes=2097152-");
  EXPECT_EQ(log[1].status, 206);
}

TEST_F(NginxDownload, AFullSizePartialFileIsVerifiedInPlaceWithoutAskingTheServer) {
  // A range starting at the end would be refused (416) on every run; the complete file is
  // checked as it stands instead.
  write_partial(content);
  EXPECT_EQ(fetch(), model());
  EXPECT_EQ(vk::fs::read_file(model()), content);
  EXPECT_FALSE(std::filesystem::exists(partial()));
  // An empty log shows that the digest was computed from the local file alone.
  EXPECT_TRUE(nginx_->access_log(0).empty());

  std::string bad = content;
  // One flipped bit keeps the size right, so the file still takes the path for complete partial
  // files and only the digest can reject it.
  bad[7] ^= 0x01;
  // The model installed above has to go first, or fetch() would return it without looking at the
  // partial file.
  std::filesystem::remove(model());
  write_partial(bad);
  EXPECT_EQ(error_of([&] { fetch(); }),
            "checksum mismatch — the download was corrupted; the partial file was removed. Re-run to try again.");
  EXPECT_FALSE(std::filesystem::exists(partial()));
  EXPECT_FALSE(std::filesystem::exists(model()));
  // The failed check deleted the partial file, so this run finds nothing to resume and sends a
  // plain request. Had the bad file stayed, every later run would fail on it in the same way.
  EXPECT_EQ(fetch(), model()) << "the next run starts over from byte 0";
  EXPECT_EQ(vk::fs::read_file(model()), content);
  auto log = nginx_->access_log(1);
  ASSERT_EQ(log.size(), 1u) << "only the run that had nothing asked the server";
  EXPECT_EQ(log[0].status, 200);
}

TEST_F(NginxDownload, CorruptContentIsRemovedWithAChecksumMismatch) {
  std::string bad = content;
  // Changing a byte without changing the length gets the download past the size check, which runs
  // before the digest check.
  bad[size / 2] ^= 0x20;
  serve("bad.gguf", bad);
  std::string err = error_of([&] { download(nginx_->url("bad.gguf"), {}, {}, {}, CHUNK_BYTES, size, digest); });
  EXPECT_EQ(err, "checksum mismatch — the download was corrupted; the partial file was removed. Re-run to try again.");
  EXPECT_FALSE(std::filesystem::exists(partial()));
  EXPECT_FALSE(std::filesystem::exists(model()));
}

TEST_F(NginxDownload, AResumedFileIsCheckedWholeIncludingTheBytesFromBefore) {
  std::string prefix = content.substr(0, 5000);
  // Byte 10 lies before the requested range, so the server's part is correct and the final size
  // matches. The damage is found only because the hasher reads the file from its beginning, not
  // just the newly received bytes.
  prefix[10] ^= 1;  // damaged before this run
  write_partial(prefix);
  std::string err = error_of([&] { fetch(); });
  EXPECT_EQ(err.rfind("checksum mismatch — ", 0), 0u) << err;
  EXPECT_EQ(nginx_->access_log(1).at(0).range, "bytes=5000-");
  EXPECT_FALSE(std::filesystem::exists(partial()));
  EXPECT_EQ(fetch(), model()) << "the next run starts from 0 and succeeds";
  EXPECT_EQ(vk::fs::read_file(model()), content);
}

TEST_F(NginxDownload, AShortOrLongStreamIsIncompleteAndKeepsThePartialFile) {
  // Without a partial file to protect, the announced length is not compared when the headers
  // arrive. The stream is written as it comes, and the shortfall is found by the size check after
  // its end.
  serve("short.gguf", content.substr(0, 3000000));
  std::string err = error_of([&] { download(nginx_->url("short.gguf"), {}, {}, {}, CHUNK_BYTES, size, digest); });
  EXPECT_EQ(err, "incomplete download: got 3,000,000 of 3,146,962 bytes (re-run to resume from where it stopped)");
  // These bytes may be a good beginning of the model, so they stay for a later resume.
  EXPECT_EQ(std::filesystem::file_size(partial()), 3000000u);

  // A stream longer than the model stops where the model would end, keeping its bytes.
  std::filesystem::remove(partial());
  // Five bytes too many. The writer fills the file up to the expected size and throws when input
  // is still left over, so the surplus is not written.
  serve("long.gguf", content + "extra");
  err = error_of([&] { download(nginx_->url("long.gguf"), {}, {}, {}, CHUNK_BYTES, size, digest); });
  EXPECT_EQ(err,
            "the download server sent more than the model's 3,146,962 bytes; the transfer was stopped there "
            "(re-run to check what was received)");
  // The partial file now has exactly the model's size, which means that a next run would check its
  // digest locally instead of requesting a range.
  EXPECT_EQ(std::filesystem::file_size(partial()), static_cast<uintmax_t>(size));
}

TEST_F(NginxDownload, APartialFileLongerThanTheModelIsFetchedAgainFromByteZero) {
  // It cannot be the model's first bytes. A range past the end of the file would be
  // refused (416) on every later run, so the next run asks for the whole file instead.
  write_partial(content + "extra");
  // A failed request leaves it as it was...
  EXPECT_THROW(download(nginx_->url("missing.gguf"), {}, {}, {}, CHUNK_BYTES, size, digest), vk::HttpStatusError);
  // The 404 is recognised from the headers, before the partial file is opened for writing, so all
  // size + 5 bytes are still there.
  EXPECT_EQ(std::filesystem::file_size(partial()), static_cast<uintmax_t>(size + 5));
  // ... and the next good reply replaces it.
  EXPECT_EQ(fetch(), model());
  // The longer file has to be emptied before writing. Overwriting it in place would leave the five
  // surplus bytes at the end.
  EXPECT_EQ(vk::fs::read_file(model()), content);
  auto log = nginx_->access_log(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].range, "-");
  EXPECT_EQ(log[1].range, "-") << "no range past the end of the file";
  EXPECT_EQ(log[1].status, 200);
}

TEST_F(NginxDownload, ErrorStatusesAndConnectFailuresLeaveThePartialFileUntouched) {
  // No partial file: none is left behind.
  try {
    download(nginx_->url("missing.gguf"), {}, {}, {}, CHUNK_BYTES, size, digest);
    FAIL() << "no error";
  } catch (const vk::HttpStatusError& e) {
    EXPECT_EQ(e.status, 404);
  }
  // The partial file's object is created before the request goes out, so a refusal must not leave
  // an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(partial()));

  write_partial(content.substr(0, 777));
  EXPECT_THROW(download(nginx_->url("missing.gguf"), {}, {}, {}, CHUNK_BYTES, size, digest), vk::HttpStatusError);
  // This request asked for a range from byte 777. An error status must neither cut the file nor
  // append the error page to it.
  EXPECT_EQ(vk::fs::read_file(partial()), content.substr(0, 777));

  // The address has to be built while the peer still exists, because its port is read from it.
  std::string dead = "http://127.0.0.1:" + std::to_string(nginx_->port()) + "/model.gguf";
  nginx_.reset();  // nothing listens there any more
  try {
    download(dead, {}, {}, {}, CHUNK_BYTES, size, digest);
    FAIL() << "no error";
  } catch (const vk::TransportError& e) {
    // The connection itself fails, so the error must say that no request was sent.
    EXPECT_FALSE(e.sent);
  }
  EXPECT_EQ(vk::fs::read_file(partial()), content.substr(0, 777));
}

TEST_F(NginxDownload, AModelFileOfTheWrongSizeIsReplaced) {
  std::filesystem::create_directories(model().parent_path());
  vk::fs::write_file(model(), "old and short");
  // The 13 bytes written above differ from the expected size, and that alone makes the file count
  // as not installed.
  EXPECT_FALSE(is_installed(size));
  EXPECT_EQ(fetch(), model());
  EXPECT_EQ(vk::fs::read_file(model()), content);
}

TEST_F(NginxDownload, ASecondDownloadIntoTheSameDirectoryIsRefused) {
  write_partial(content.substr(0, 100));
  // A flock belongs to the open file description, not to the process. This separate descriptor
  // therefore conflicts with the one the download opens, and one process can play both sides.
  int fd = ::open(partial().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);  // as a running download holds it
  std::string err = error_of([&] { fetch(); });
  EXPECT_NE(err.find("another download of the reader model into"), std::string::npos) << err;
  EXPECT_EQ(vk::fs::read_file(partial()), content.substr(0, 100));
  // The lock is taken when the partial file is opened, ahead of the first request.
  EXPECT_TRUE(nginx_->access_log().empty()) << "refused before anything was requested";
  ::close(fd);

  // Two threads of one process: one finishes, the other is refused or finds it installed.
  std::atomic<int> refused{0}, done{0};
  auto run = [&] {
    try {
      // Four reports of 20 ms each keep the lock held for at least 80 ms, which makes it likely
      // that the two runs overlap.
      fetch([](int64_t, int64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
      ++done;
    } catch (const vk::Error& e) {
      if (std::string(e.what()).find("another download") != std::string::npos) ++refused;
    }
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  // Both may succeed: a run that gets the lock after the other has finished finds the model
  // installed and returns it.
  EXPECT_GE(done.load(), 1);
  // A run that fails with some other vk::Error is counted in neither total, so the sum would fall
  // below 2 and expose it.
  EXPECT_EQ(done + refused, 2);
  EXPECT_EQ(vk::fs::read_file(model()), content);
}

// A cpp-httplib file server that ignores Range and always sends the whole file with 200.
class RangeIgnoringServer {
 public:
  // The handler and the listening thread both capture `this`, so the object must stay where it was
  // built for as long as the server runs.
  explicit RangeIgnoringServer(std::string body) : body_(std::move(body)) {
    server_.Get("/model.gguf", [this](const httplib::Request& req, httplib::Response& res) {
      ranges_.push_back(req.get_header_value("Range"));
      res.status = 200;
      // A chunked reply announces no Content-Length, so the download can judge it only by its
      // content type before it gives up the partial file.
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset >= body_.size()) {
          sink.done();
          return true;
        }
        // Pieces are at most 65,536 bytes. The library calls again with the advanced offset until
        // the branch above reports the end.
        size_t n = std::min<size_t>(65536, body_.size() - offset);
        return sink.write(body_.data() + offset, n);
      });
    });
    // Binding happens before the thread starts, so url() has a valid port as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() makes the listening call return, and only then can join() finish. Destroying a thread
  // that is still joinable would end the process.
  ~RangeIgnoringServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/model.gguf"; }
  std::vector<std::string> ranges_;

 private:
  std::string body_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ReaderDownload, AServerThatIgnoresRangesGetsThePartialFileRewrittenFromZero) {
  RangeIgnoringServer server(content);
  write_partial(std::string(500, 'J'));  // junk that must not survive
  Calls calls;
  EXPECT_EQ(download(server.url(), {}, {}, calls.fn(), CHUNK_BYTES, size, digest), model());
  // One request is enough: the 200 reply is taken as the whole file, and the writer starts again
  // at byte 0 without asking a second time.
  ASSERT_EQ(server.ranges_.size(), 1u);
  EXPECT_EQ(server.ranges_[0], "bytes=500-");
  ASSERT_FALSE(calls.seen.empty());
  EXPECT_EQ(calls.seen.front().first, static_cast<int64_t>(MiB)) << "progress starts again from 0";
  EXPECT_EQ(vk::fs::read_file(model()), content);
}

// orvane-local signs the link; nginx serves the file.
class SignedDownload : public NginxDownload {
 protected:
  void SetUp() override {
    NginxDownload::SetUp();
    // After a skip in the base SetUp, nginx_ is null and must not be used for the reader URL
    // below.
    if (IsSkipped()) return;
    vk::orvane_local::Config config;
    config.keys = {"user-key-1"};
    // The service hands this address out as the download link, so signing and file serving run on
    // two separate servers.
    config.reader_url = nginx_->url("model.gguf");
    config.record_requests = true;
    service_ = std::make_unique<vk::orvane_local::Server>(config);
    service_->start();
  }
  std::unique_ptr<vk::orvane_local::Server> service_;
};

TEST_F(SignedDownload, TheKeyGoesToTheSigningRequestOnlyNeverToTheFileServer) {
  EXPECT_EQ(
      download(std::nullopt, std::string("user-key-1"), service_->base_url() + "//", {}, CHUNK_BYTES, size, digest),
      model());
  auto asked = service_->requests();
  ASSERT_EQ(asked.size(), 1u);
  // The base URL was given with two extra slashes at its end. The exact target shows that they do
  // not end up in the request path.
  EXPECT_EQ(asked[0].target, "/v1/ask?action=reader_url");
  ASSERT_NE(asked[0].header("X-Veldmoran-Key"), nullptr);
  EXPECT_EQ(*asked[0].header("X-Veldmoran-Key"), "user-key-1");
  EXPECT_EQ(*asked[0].header("User-Agent"), "veldmoran-reader");
  auto served = nginx_->access_log(1);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_FALSE(served[0].had_key);
  EXPECT_EQ(vk::fs::read_file(model()), content);

  // With a key the service is asked even when the model is installed.
  EXPECT_EQ(download(std::nullopt, std::string("user-key-1"), service_->base_url(), {}, CHUNK_BYTES, size, digest),
            model());
  // The source is settled before the installed check, so the second call asks the service again
  // while nginx sees no further request.
  EXPECT_EQ(service_->requests().size(), 2u);
  EXPECT_EQ(nginx_->access_log().size(), 1u);
}

TEST_F(SignedDownload, TheBaseUrlComesFromTheEnvironmentWhenNotGiven) {
  // The trailing slash is deliberate: a base taken from the environment has to be joined as
  // cleanly as one passed in.
  ScopedEnv base("VELDMORAN_BASE_URL", (service_->base_url() + "/").c_str());
  EXPECT_EQ(authorized_url("user-key-1"), nginx_->url("model.gguf"));
  // An empty base counts as not given and falls back to the environment.
  EXPECT_EQ(authorized_url("user-key-1", std::string("")), nginx_->url("model.gguf"));
  try {
    // This key is not in the service's list, and its 401 reaches the caller as a status error.
    authorized_url("wrong-key");
    FAIL() << "no error";
  } catch (const vk::HttpStatusError& e) {
    EXPECT_EQ(e.status, 401);
  }
}

TEST_F(SignedDownload, AnExplicitUrlMeansTheServiceIsNotAsked) {
  EXPECT_EQ(download(nginx_->url("model.gguf"), std::string("user-key-1"), service_->base_url(), {}, CHUNK_BYTES, size,
                     digest),
            model());
  // The key is used only when no URL is given, so here it goes to neither server.
  EXPECT_TRUE(service_->requests().empty());
  EXPECT_FALSE(nginx_->access_log(1).at(0).had_key);
}

TEST_F(ReaderDownload, TheServiceFileRouteServesWithoutTheKey) {
  serve("model.gguf", content);
  vk::orvane_local::Config config;
  config.keys = {"k"};
  // With a file instead of a URL, the service serves the model from its own host. The signing
  // request and the file request then arrive at the same server and can be compared in one log.
  config.reader_file = www_.path() / "model.gguf";
  config.record_requests = true;
  vk::orvane_local::Server service(config);
  service.start();
  write_partial(content.substr(0, 500));
  EXPECT_EQ(download(std::nullopt, std::string("k"), service.base_url(), {}, CHUNK_BYTES, size, digest), model());
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].header("X-Veldmoran-Key"), nullptr);
  EXPECT_EQ(seen[1].path, "/files/model.gguf");
  // Even on the host that has just accepted the key, the file request leaves it out. Whether the
  // key is sent depends on the kind of request, not on the host.
  EXPECT_EQ(seen[1].header("X-Veldmoran-Key"), nullptr);
  // Resuming works the same way through a signed link: the 500 bytes on disk become the start of
  // the range.
  EXPECT_EQ(*seen[1].header("Range"), "bytes=500-");
  EXPECT_EQ(vk::fs::read_file(model()), content);
}

// A signing service that answers with whatever a test needs.
class FakeService {
 public:
  // The pattern matches every GET path, so each request is recorded in paths_ before the answer is
  // made. The answer runs on a server thread, and whatever it captures by reference must outlive
  // this object.
  explicit FakeService(std::function<void(httplib::Response&)> answer) : answer_(std::move(answer)) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      paths_.push_back(req.path);
      answer_(res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeService() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> paths_;

 private:
  std::function<void(httplib::Response&)> answer_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ReaderDownload, ServiceRepliesWithoutAUsableUrlAreErrorsOrFallBack) {
  {
    FakeService empty([](httplib::Response& res) { res.set_content(R"({"url": ""})", "application/json"); });
    // A `url` that is present and is text is returned as it stands, even when empty. Only a
    // missing or non-text one is an error here.
    EXPECT_EQ(authorized_url("k", empty.base()), "");
    std::string err =
        error_of([&] { download(std::nullopt, std::string("k"), empty.base(), {}, CHUNK_BYTES, size, digest); });
    // download() treats the empty link as no source and turns to model_url(). The error appears
    // only because that is empty too.
    EXPECT_EQ(err.rfind("no download URL: ", 0), 0u) << err;
    // ... unless VELDMORAN_READER_URL names a copy.
    RangeIgnoringServer copy(content);
    ScopedEnv direct("VELDMORAN_READER_URL", copy.url().c_str());
    // The same empty link now falls through to the address from the environment, and the download
    // succeeds.
    EXPECT_EQ(download(std::nullopt, std::string("k"), empty.base(), {}, CHUNK_BYTES, size, digest), model());
  }
  FakeService no_url([](httplib::Response& res) { res.set_content(R"({"link": "x"})", "application/json"); });
  // Valid JSON without the `url` field is told apart from a reply that cannot be parsed, which is
  // the next case.
  EXPECT_THROW(authorized_url("k", no_url.base()), vk::KeyMissing);
  FakeService not_json([](httplib::Response& res) { res.set_content("<html>", "text/html"); });
  EXPECT_THROW(authorized_url("k", not_json.base()), vk::JsonDecodeError);
  FakeService refused([](httplib::Response& res) {
    res.status = 403;
    res.set_content(R"({"error": "key revoked"})", "application/json");
  });
  try {
    authorized_url("k", refused.base());
    FAIL() << "no error";
  } catch (const vk::HttpStatusError& e) {
    EXPECT_EQ(e.status, 403);
    // The service's own explanation has to survive into the message, so that the user learns why
    // the key was refused.
    EXPECT_NE(std::string(e.what()).find("key revoked"), std::string::npos);
  }
}

TEST_F(ReaderDownload, TheSigningRequestNeverFollowsARedirect) {
  // This server would give a usable link. If the redirect were followed, authorized_url would
  // succeed and the test would reach FAIL. It is declared first because the redirecting server's
  // answer refers to it and must be destroyed before it.
  FakeService elsewhere([](httplib::Response& res) { res.set_content(R"({"url": "http://x/"})", "application/json"); });
  FakeService redirecting(
      [&](httplib::Response& res) { res.set_redirect(elsewhere.base() + "/v1/ask?action=reader_url", 302); });
  try {
    authorized_url("secret-key", redirecting.base());
    FAIL() << "no error";
  } catch (const vk::HttpStatusError& e) {
    // An unfollowed redirect is treated like any other status that is not a success.
    EXPECT_EQ(e.status, 302);
  }
  EXPECT_EQ(redirecting.paths_.size(), 1u);
  EXPECT_TRUE(elsewhere.paths_.empty()) << "the key must not reach the redirect's host";
}

TEST_F(ReaderDownload, WithoutKeyOrUrlTheNoUrlErrorComesFirstEvenWhenInstalled) {
  std::filesystem::create_directories(model().parent_path());
  vk::fs::write_file(model(), content);
  // Makes sure the model really counts as installed, so that the error below can only come from
  // the earlier search for a source.
  ASSERT_TRUE(is_installed(size));
  std::string err =
      error_of([&] { download(std::nullopt, std::nullopt, std::nullopt, {}, CHUNK_BYTES, size, digest); });
  EXPECT_EQ(err.rfind("no download URL: ", 0), 0u) << err;
  EXPECT_NE(err.find("VELDMORAN_READER_URL"), std::string::npos);
  err = error_of([&] { download(std::nullopt, std::string(""), std::nullopt, {}, CHUNK_BYTES, size, digest); });
  EXPECT_EQ(err.rfind("no download URL: ", 0), 0u) << "an empty key counts as none";
}

TEST_F(ReaderDownload, PathsLiveUnderHomeAndTheDirectoryIsCreated) {
  // This has to be checked first, because the path calls that follow create the directory.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".veldmoran"));
  EXPECT_EQ(model_path(), model());
  EXPECT_TRUE(std::filesystem::is_directory(model_dir()));
  EXPECT_EQ(partial_path(), partial());
  {
    ScopedEnv direct("VELDMORAN_READER_URL", "");
    // A variable that is set but empty counts as unset, so the built-in address is used.
    EXPECT_EQ(model_url(), DEFAULT_URL);
  }
  ScopedEnv direct("VELDMORAN_READER_URL", "http://mirror/m.gguf");
  EXPECT_EQ(model_url(), "http://mirror/m.gguf");
}

TEST_F(ReaderDownload, InstalledCheckIsSizeOnlyAndVerificationReadsTheDigest) {
  EXPECT_FALSE(is_installed(size));
  // A missing model makes verification return false rather than throw.
  EXPECT_FALSE(verify_installed({}, digest));
  std::filesystem::create_directories(model());  // a directory is not a model file
  // A directory must be turned down for what it is, whatever size it reports.
  EXPECT_FALSE(is_installed(4096));
  EXPECT_FALSE(verify_installed({}, digest));
  // The directory stands at the model's own path and has to make room before a file can be written
  // there.
  std::filesystem::remove(model());

  std::string damaged = content;
  damaged[7] ^= 1;
  vk::fs::write_file(model(), damaged);
  EXPECT_TRUE(is_installed(size)) << "a damaged file of the right size counts as installed";
  // The flipped bit leaves the size alone, so this is the check that notices it. Unlike a failed
  // download, a failed verification leaves the file in place.
  EXPECT_FALSE(verify_installed({}, digest));
  EXPECT_EQ(vk::fs::read_file(model()), damaged) << "verification changes nothing";
  vk::fs::write_file(model(), content);
  Calls calls;
  EXPECT_TRUE(verify_installed(calls.fn(), digest));
  // Verification reports in the same blocks as the download: three full ones and the last 1,234
  // bytes.
  EXPECT_EQ(calls.seen.size(), 4u);
  EXPECT_EQ(calls.seen.back(), std::make_pair(size, size));
}

TEST(ReaderSha256Of, DigestsInBlocksWithProgress) {
  vk::fs::TempDir dir;
  struct Case {
    std::string content, digest;
    // One report is expected per block read: none for empty content, one for 3 bytes, and one for
    // exactly 1,048,576 bytes with no empty block after it. One byte more adds a second report at
    // 1,048,577.
    std::vector<std::pair<int64_t, int64_t>> progress;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", {}},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", {{3, 3}}},
      {std::string(CHUNK_BYTES, 'a'), "", {{1048576, 1048576}}},
      {std::string(CHUNK_BYTES + 1, 'a'), "", {{1048576, 1048577}, {1048577, 1048577}}},
  };
  for (auto& c : cases) {
    auto path = dir.path() / "f";
    vk::fs::write_file(path, c.content);
    // Cases without a written digest get it from hashing the content in a single call, which
    // checks that reading in blocks gives the same result.
    if (c.digest.empty()) c.digest = vk::crypto::to_hex(vk::crypto::sha256(c.content));
    Calls calls;
    EXPECT_EQ(sha256_of(path, calls.fn()), c.digest) << c.content.size();
    EXPECT_EQ(calls.seen, c.progress) << c.content.size();
  }
  // A file that cannot be opened is an error and does not pass for an empty one, which has a valid
  // digest of its own.
  EXPECT_THROW(sha256_of(dir.path() / "absent"), vk::FileError);
}

// The unit is chosen before rounding: 1,048,575 bytes are just under 1,024 KB, so they print as
// "1024.0 KB" and not as "1.0 MB". GB is the largest unit, so 1,024 GB stays in GB.
TEST(ReaderHuman, SizeTexts) {
  struct Case {
    double n;
    const char* text;
  } cases[] = {
      {0, "0.0 B"},
      {512, "512.0 B"},
      {1023, "1023.0 B"},
      {1024, "1.0 KB"},
      {1024.0 * 1024 - 1, "1024.0 KB"},
      {1024.0 * 1024, "1.0 MB"},
      {static_cast<double>(MODEL_BYTES), "4.6 GB"},
      {1024.0 * 1024 * 1024 * 1024, "1024.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(human(c.n), c.text) << c.n;
}

}  // namespace
}  // namespace vk::reader_download::test
