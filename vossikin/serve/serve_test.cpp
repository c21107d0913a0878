// `vossikin serve` as a user runs it: a child process on a free port, asked over HTTP.
// Every endpoint's main path and errors, the token on a listener beyond loopback, stalled
// clients while others are served, answers whole and streamed (the tiny test model), and
// a clean stop on SIGTERM that leaves nothing in the temporary folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "gguf_gen.h"
#include "vk/fs.h"
#include "vk/json.h"
#include "vk/testing/common/scoped_env.h"
#include "vk/testing/llm/test_model_server.h"
#include "vk/testing/reader_download/nginx_peer.h"
#include "vk/testing/realm/test_pack.h"
#include "vk/testing/serve/serve_process.h"
#include "vk/testing/tsk/tiny_png.h"
#include "vk/tsk/encoder.h"
#include "vk/tsk/tskformat.h"

namespace {

namespace stdfs = std::filesystem;
using vk::json::Json;
using vk::serve::testing::Exit;
using vk::serve::testing::RawConnection;
using vk::serve::testing::ServeProcess;
using Clock = std::chrono::steady_clock;

const std::string HOSTILE_TITLE = "<script>window.pwned=1</script><img src=x onerror=\"window.pwned=2\"> Mill ledger";

const std::vector<vk::shard::TitledText> MILL_DOCUMENTS = {
    {"Mill charter", "The river mill was granted a charter by the guild of millers in the spring."},
    {"Bridge tolls", "Tolls on the north bridge were kept in a ledger by the warden."},
    {HOSTILE_TITLE, "The mill ledger lists every sack of grain the river mill ground for the guild."},
};

// A pack of three documents; "Mill charter" has one figure (a real PNG). `more_figures`
// go in beside it (name without ".tsk", file bytes).
void write_mill_pack(const stdfs::path& path, const std::string& realm = "mills",
                     const std::vector<std::pair<std::string, std::string>>& more_figures = {}) {
  vk::realm::testing::TestZip zip;
  zip.add("manifest.json",
          vk::realm::testing::manifest_text(
              {"s1"}, R"("realm": ")" + realm + R"(", "name": "Mills of the river", "papers": 3, "figures": true)"));
  zip.add_shard("s1", MILL_DOCUMENTS);
  zip.add("figures_manifest.json", R"({"figures": ["mill1"], "articles": {"Mill charter": ["mill1"]}})");
  vk::tsk::EncodeOptions options;
  zip.add("figures/mill1.tsk", vk::tsk::encode_tsk_bytes(tsk_test::tiny_png(40, 30, 3), "mill1.png", options));
  for (const auto& [name, bytes] : more_figures) zip.add("figures/" + name + ".tsk", bytes);
  zip.write(path);
}

bool have_model_runtime() { return stdfs::exists(stdfs::path(VK_BIN_DIR) / "libllama.v0.4.0.so"); }

std::string closed_base() { return "http://127.0.0.1:" + std::to_string(vk::http::testing::free_port()) + "/v1"; }

struct Serve : ::testing::Test {
  vk::fs::TempDir tmp{"vk_serve_test_"};
  stdfs::path pack = tmp.path() / "mills.vkn";

  void SetUp() override { write_mill_pack(pack); }

  stdfs::path tiny_model() {
    vk::gguf_gen::TinyModelOptions o;
    o.favoured_token = "\xE2\x96\x81ok";
    const stdfs::path p = tmp.path() / "ok.gguf";
    if (!stdfs::exists(p)) vk::gguf_gen::write_tiny_llama_gguf(p, o);
    return p;
  }

  // The server on the mill pack, without a reader model unless `with_model`.
  std::unique_ptr<ServeProcess> start(std::vector<std::string> extra = {}, bool with_model = false) {
    std::vector<std::string> args;
    // Callers that choose the address choose the reader too.
    if (std::find(extra.begin(), extra.end(), "--listen") == extra.end()) {
      args = {"--listen", "127.0.0.1:0", "--http-base", closed_base()};
      if (with_model) args.insert(args.end(), {"--gguf", tiny_model().string()});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    if (std::find(extra.begin(), extra.end(), pack.string()) == extra.end()) args.push_back(pack.string());
    static int n = 0;
    auto server = std::make_unique<ServeProcess>(tmp.path() / ("run" + std::to_string(++n)), args);
    EXPECT_TRUE(server->started()) << server->wait_for_exit().err;
    return server;
  }

  // What `vossikin ARGS... --json` prints for the same pack, parsed.
  Json cli_json(const std::vector<std::string>& args) {
    std::string cmd = std::string(VK_BIN_DIR) + "/vossikin";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " --json > " + (tmp.path() / "cli.out").string();
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return vk::json::parse_strict(vk::fs::read_file(tmp.path() / "cli.out"));
  }
};

httplib::Client client(const ServeProcess& s) {
  httplib::Client c("127.0.0.1", s.port());
  c.set_read_timeout(30, 0);
  return c;
}

TEST_F(Serve, ReadEndpointsAnswerAsTheCommandLineDoes) {
  auto server = start();
  ASSERT_TRUE(server->started());
  EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(server->port()) + "/");
  auto c = client(*server);

  auto packs = c.Get("/api/packs");
  ASSERT_TRUE(packs);
  EXPECT_EQ(packs->status, 200);
  EXPECT_EQ(packs->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(vk::json::parse_strict(packs->body),
            Json::parse(R"([{"pack": "mills", "stats": {"realm": "mills", "name": "Mills of the river", "shards": 1,
                         "papers": 3, "tokens": )" +
                        std::to_string(cli_json({"stats", pack.string()})["tokens"].get<int64_t>()) +
                        R"(}, "figures": true}])"));

  for (const char* rank : {"keyword", "best"}) {
    SCOPED_TRACE(rank);
    auto search = c.Get(std::string("/api/search?q=river%20mill%20charter&k=2&rank=") + rank);
    ASSERT_TRUE(search);
    EXPECT_EQ(search->status, 200);
    EXPECT_EQ(search->body,
              vk::json::dump(cli_json({"search", pack.string(), "river mill charter", "--k", "2", "--rank", rank})));
  }
  auto recall = c.Get("/api/recall?q=river%20mill&max_hits=3");
  ASSERT_TRUE(recall);
  EXPECT_EQ(recall->body, vk::json::dump(cli_json({"recall", pack.string(), "river mill", "--max-hits", "3"})));

  auto ids = c.Get("/api/figures?doc=Mill%20charter");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->body, R"(["mill1"])");
  auto figure = c.Get("/api/figure/mill1");
  ASSERT_TRUE(figure);
  EXPECT_EQ(figure->status, 200);
  EXPECT_EQ(figure->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(figure->body, tsk_test::tiny_png(40, 30, 3));

  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<form id=\"ask\""), std::string::npos);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  for (const char* asset : {"/app.js", "/app.css"}) {
    auto a = c.Get(asset);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200) << asset;
    EXPECT_GT(a->body.size(), 1000u) << asset;
  }
  EXPECT_EQ(server->stop().status, 0);
}

TEST_F(Serve, BadRequestsGetTheirStatusAndAJsonError) {
  auto server = start();
  ASSERT_TRUE(server->started());
  auto c = client(*server);
  struct Case {
    std::string method, path, body;
    int status;
    std::string error_part;
  } cases[] = {
      {"GET", "/api/search", "", 400, "q is missing"},
      {"GET", "/api/search?q=", "", 400, "q is missing"},
      {"GET", "/api/search?q=mill&k=-1", "", 400, "k must be"},
      {"GET", "/api/search?q=mill&k=101", "", 400, "k must be"},
      {"GET", "/api/search?q=mill&k=two", "", 400, "k must be"},
      {"GET", "/api/search?q=mill&rank=fuzzy", "", 400, "rank must be keyword or best"},
      {"GET", "/api/search?q=%FF%FE", "", 400, "not UTF-8"},
      {"GET", "/api/recall?q=mill&max_hits=0", "", 400, "max_hits must be"},
      {"GET", "/api/figure/absent", "", 404, "no figure"},
      {"GET", "/api/figure/..%2Fmanifest", "", 404, "no figure"},
      {"GET", "/api/nothing", "", 404, "no such API"},
      {"GET", "/nothing", "", 404, "nothing at /nothing"},
      {"POST", "/api/search?q=mill", "{}", 405, "takes GET"},
      {"GET", "/api/ask", "", 405, "takes POST"},
      {"POST", "/api/ask", "not json", 400, "not JSON"},
      {"POST", "/api/ask", "[1]", 400, "JSON object"},
      {"POST", "/api/ask", R"({"question": ""})", 400, "non-empty string"},
      {"POST", "/api/ask", R"({"question": 7})", 400, "non-empty string"},
      {"POST", "/api/ask", R"({"question": "mill?", "rank": "fuzzy"})", 400, "rank must be"},
      {"POST", "/api/ask", R"({"question": "mill?", "stream": "yes"})", 400, "true or false"},
      {"POST", "/v1/chat/completions", R"({"messages": []})", 400, "no user message"},
      {"POST", "/v1/chat/completions", R"({"model": "gpt-4", "messages": [{"role": "user", "content": "mill?"}]})", 404,
       "does not exist"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    auto r = k.method == "GET" ? c.Get(k.path.c_str()) : c.Post(k.path.c_str(), k.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    Json body = vk::json::parse_strict(r->body);
    const std::string message =
        body["error"].is_object() ? body["error"]["message"].get<std::string>() : body["error"].get<std::string>();
    EXPECT_NE(message.find(k.error_part), std::string::npos) << message;
  }
  // Bodies beyond 1 MiB: refused from the announced length before they are read, or once
  // a chunked body passes the bound.
  {
    RawConnection announced(server->port());
    announced.send("POST /api/ask HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n{\"question\": ");
    const std::string reply = announced.read_all(std::chrono::seconds(5));
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
    EXPECT_NE(reply.find("larger than 1048576 bytes"), std::string::npos) << reply;
  }
  {
    RawConnection chunked(server->port());
    chunked.send("POST /api/ask HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string piece(64 * 1024, ' ');
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    for (int i = 0; i < 17; ++i) chunked.send(size + piece + "\r\n");
    chunked.send("0\r\n\r\n");
    const std::string reply = chunked.read_all(std::chrono::seconds(5));
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply.substr(0, 200);
  }
  // A head beyond the bound is refused, and the server goes on.
  httplib::Headers big = {{"X-Padding", std::string(40 * 1024, 'p')}};
  auto r = c.Get("/api/packs", big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_EQ(client(*server).Get("/api/packs")->status, 200);
  EXPECT_EQ(server->stop().status, 0);
}

// The events of a text/event-stream body: (name, data) in order.
std::vector<std::pair<std::string, Json>> events_of(const std::string& body) {
  std::vector<std::pair<std::string, Json>> events;
  size_t at = 0, cut;
  while ((cut = body.find("\n\n", at)) != std::string::npos) {
    std::string block = body.substr(at, cut - at), name = "message", data;
    at = cut + 2;
    std::stringstream lines(block);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("event: ", 0) == 0) name = line.substr(7);
      if (line.rfind("data: ", 0) == 0) data += line.substr(6);
    }
    events.emplace_back(name, data == "[DONE]" ? Json("[DONE]") : vk::json::parse_strict(data));
  }
  return events;
}

TEST_F(Serve, AsksWithoutAReaderGetTheirPassagesWith503) {
  auto server = start();
  ASSERT_TRUE(server->started());
  auto c = client(*server);
  for (const char* body : {R"({"question": "Who granted the mill charter?"})",
                           R"({"question": "Who granted the mill charter?", "stream": true, "rank": "best"})"}) {
    SCOPED_TRACE(body);
    auto r = c.Post("/api/ask", body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    Json record = vk::json::parse_strict(r->body);
    EXPECT_NE(record["error"].get<std::string>().find("not reachable"), std::string::npos) << record["error"];
    EXPECT_EQ(record["note"], record["error"]);
    EXPECT_EQ(record["passages"][0]["doc"], "Mill charter");
  }
  auto chat =
      c.Post("/v1/chat/completions", R"({"messages": [{"role": "user", "content": "Who granted the mill charter?"}]})",
             "application/json");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 503);
  EXPECT_EQ(vk::json::parse_strict(chat->body)["error"]["type"], "reader_unavailable");
  // A question nothing matches is no error: the record says so.
  auto none = c.Post("/api/ask", R"({"question": "zebra quantum xylophone"})", "application/json");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  EXPECT_EQ(vk::json::parse_strict(none->body)["sources"], Json::array());
}

TEST_F(Serve, AnswersWholeAndStreamedFromAModelServer) {
  vk::llm::testing::ModelServer model;
  auto server = start({"--listen", "127.0.0.1:0", "--http-base", model.base()});
  ASSERT_TRUE(server->started());
  auto c = client(*server);

  auto whole = c.Post("/api/ask", R"({"question": "Who granted the mill charter?"})", "application/json");
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200) << whole->body;
  Json record = vk::json::parse_strict(whole->body);
  EXPECT_EQ(record["answer"], "The answer.");
  EXPECT_EQ(record["model"], "phi-4");
  EXPECT_EQ(record["sources"][0], "Mill charter");

  auto streamed =
      c.Post("/api/ask", R"({"question": "Who granted the mill charter?", "stream": true})", "application/json");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 200);
  EXPECT_EQ(streamed->get_header_value("Content-Type"), "text/event-stream");
  auto events = events_of(streamed->body);
  ASSERT_GE(events.size(), 2u);
  std::string text;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "text");
    text += events[i].second["text"].get<std::string>();
  }
  EXPECT_EQ(events.back().first, "record");
  EXPECT_EQ(events.back().second["answer"], record["answer"]);
  EXPECT_NE(text.find(record["answer"].get<std::string>()), std::string::npos);

  // The OpenAI-compatible endpoint: the answer with its cited titles, whole and in chunks.
  auto models = c.Get("/v1/models");
  ASSERT_TRUE(models);
  EXPECT_EQ(vk::json::parse_strict(models->body)["data"][0]["id"], "kestrabel-grounded");
  const std::string chat_body =
      R"({"model": "kestrabel-grounded", "messages": [{"role": "system", "content": "be brief"},
          {"role": "user", "content": "Who granted the mill charter?"}]})";
  auto chat = c.Post("/v1/chat/completions", chat_body, "application/json");
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->status, 200) << chat->body;
  Json completion = vk::json::parse_strict(chat->body);
  const std::string content = completion["choices"][0]["message"]["content"];
  EXPECT_EQ(content.rfind("The answer.\n\nSources: Mill charter; ", 0), 0u) << content;
  EXPECT_EQ(completion["object"], "chat.completion");

  Json stream_request = Json::parse(chat_body);
  stream_request["stream"] = true;
  auto chunks = c.Post("/v1/chat/completions", vk::json::dump(stream_request), "application/json");
  ASSERT_TRUE(chunks);
  auto data = events_of(chunks->body);
  ASSERT_GE(data.size(), 3u);
  EXPECT_EQ(data.back().second, "[DONE]");
  std::string joined;
  for (size_t i = 0; i + 1 < data.size(); ++i) {
    EXPECT_EQ(data[i].second["object"], "chat.completion.chunk");
    joined += data[i].second["choices"][0]["delta"].value("content", "");
  }
  EXPECT_EQ(joined, content);
  EXPECT_EQ(data[data.size() - 2].second["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(server->stop().status, 0);
}

// Every file or folder made, written or moved in below a folder, from now on.
class FolderWatch {
 public:
  explicit FolderWatch(const stdfs::path& root) : fd_(inotify_init1(IN_NONBLOCK)) {
    add(root);
    for (const auto& entry : stdfs::recursive_directory_iterator(root))
      if (entry.is_directory()) add(entry.path());
  }
  ~FolderWatch() { ::close(fd_); }
  std::vector<std::string> changes() {
    std::vector<std::string> seen;
    alignas(inotify_event) char buffer[8192];
    ssize_t n;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        seen.push_back(watched_[event->wd] + "/" + (event->len ? event->name : ""));
        at += sizeof(inotify_event) + event->len;
      }
    }
    return seen;
  }

 private:
  void add(const stdfs::path& folder) {
    const int wd = inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
    ASSERT_GE(wd, 0) << folder;
    watched_[wd] = folder.string();
  }
  int fd_;
  std::map<int, std::string> watched_;
};

// A figure file whose image is `tiles` copies of one 64 KiB run of "f" (its digest left
// empty: a mismatch is no error).
std::string run_figure(const std::string& name, uint32_t tiles) {
  const std::string entry(65535, 'f');
  return vk::tsk::tsk_bytes(name + ".png", uint64_t{tiles} * entry.size(), {}, tiles, 64, 16, {{300, entry}},
                            vk::tsk::TileIds(tiles, 300), vk::tsk::LANG_1);
}

TEST_F(Serve, FiguresAreDecodedInMemoryWithinTheFigureLimit) {
  // 2,097,120 bytes of image, and one that declares 72,088,500 (past the 64 MiB bound).
  write_mill_pack(pack, "mills", {{"big", run_figure("big", 32)}, {"huge", run_figure("huge", 1100)}});
  const struct Case {
    std::vector<std::string> options;
    std::string big_error;  // empty: served
    std::string huge_error;
  } cases[] = {
      {{"--max-figure-mib", "1"},
       "the figure 'big' decodes to 2,097,120 bytes, more than this server's limit of 1,048,576 bytes",
       "the figure 'huge' decodes to 72,088,500 bytes, more than this server's limit of 1,048,576 bytes"},
      {{}, "", "the figure 'huge' decodes to 72,088,500 bytes, more than this server's limit of 67,108,864 bytes"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.options.empty() ? "default limit" : k.options[1]);
    auto server = start(k.options);
    ASSERT_TRUE(server->started());
    FolderWatch watch(server->tmpdir());
    auto c = client(*server);
    for (int i = 0; i < 3; ++i) {
      auto figure = c.Get("/api/figure/mill1");
      ASSERT_TRUE(figure);
      EXPECT_EQ(figure->status, 200);
      EXPECT_EQ(figure->body, tsk_test::tiny_png(40, 30, 3));
    }
    auto big = c.Get("/api/figure/big");
    ASSERT_TRUE(big);
    if (k.big_error.empty()) {
      EXPECT_EQ(big->status, 200);
      EXPECT_EQ(big->body, std::string(2097120, 'f'));
    } else {
      EXPECT_EQ(big->status, 422);
      EXPECT_EQ(vk::json::parse_strict(big->body)["error"], k.big_error);
    }
    auto huge = c.Get("/api/figure/huge");
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->status, 422);
    EXPECT_EQ(vk::json::parse_strict(huge->body)["error"], k.huge_error);
    EXPECT_EQ(c.Get("/api/figure/absent")->status, 404);
    EXPECT_EQ(watch.changes(), std::vector<std::string>{}) << "a figure request wrote to the temporary folder";
    EXPECT_EQ(server->stop().status, 0);
  }
  // Limits out of range are refused before anything opens.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--max-figure-mib", "0"}, std::vector<std::string>{"--max-figure-mib", "65"},
        std::vector<std::string>{"--time-limit", "0"}, std::vector<std::string>{"--time-limit", "soon"},
        std::vector<std::string>{"--time-limit", "nan"},
        std::vector<std::string>{"--max-connections-per-client", "-1"}}) {
    SCOPED_TRACE(bad[0] + " " + bad[1]);
    ServeProcess refused(tmp.path() / ("bad" + bad[1]), {"--listen", "127.0.0.1:0", bad[0], bad[1], pack.string()});
    EXPECT_FALSE(refused.started());
    const Exit exit = refused.wait_for_exit();
    EXPECT_NE(exit.status, 0);
    EXPECT_NE(exit.err.find(bad[0]), std::string::npos) << exit.err;
  }
}

TEST_F(Serve, ListenersBeyondLoopbackNeedATokenAndCheckIt) {
  {
    auto refused = std::make_unique<ServeProcess>(tmp.path() / "refused",
                                                  std::vector<std::string>{"--listen", "0.0.0.0:0", pack.string()});
    EXPECT_FALSE(refused->started());
    auto exit = refused->wait_for_exit();
    EXPECT_EQ(exit.status, 2);
    EXPECT_NE(exit.err.find("needs --token-file FILE"), std::string::npos) << exit.err;
  }
  const stdfs::path short_token = tmp.path() / "short.token";
  vk::fs::write_file(short_token, "abc\n");
  {
    ServeProcess refused(tmp.path() / "short",
                         {"--listen", "0.0.0.0:0", "--token-file", short_token.string(), pack.string()});
    EXPECT_FALSE(refused.started());
    EXPECT_NE(refused.wait_for_exit().err.find("at least 16 characters"), std::string::npos);
  }
  const stdfs::path token_file = tmp.path() / "serve.token";
  const std::string token = "c0ffee-0123456789-abcdef";
  vk::fs::write_file(token_file, token + "\n");
  auto server = start({"--listen", "0.0.0.0:0", "--token-file", token_file.string()});
  ASSERT_TRUE(server->started());
  EXPECT_EQ(server->url().rfind("http://0.0.0.0:", 0), 0u);
  auto c = client(*server);
  struct Case {
    const char* path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"/api/packs", {}, 401},
      {"/api/packs", {{"Authorization", "Bearer wrong-token-0000000000"}}, 401},
      {"/api/packs", {{"Authorization", "Bearer " + token + "x"}}, 401},
      {"/api/packs", {{"Authorization", "Basic " + token}}, 401},
      {"/v1/models", {}, 401},
      {"/api/figure/mill1", {}, 401},
      {"/api/packs", {{"Authorization", "Bearer " + token}}, 200},
      {"/v1/models", {{"Authorization", "bearer " + token}}, 200},
      {"/", {}, 200},  // the page holds no pack data; it asks for the token
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    auto r = c.Get(k.path, k.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (k.status == 401) {
      EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(r->body.find(token), std::string::npos);
    }
  }
  // The token never reaches the command line or the output.
  auto exit = server->stop();
  EXPECT_EQ(exit.status, 0) << "signal " << exit.signal << "\n" << exit.err;
  EXPECT_EQ(exit.out.find(token), std::string::npos);
  EXPECT_EQ(exit.err.find(token), std::string::npos);
}

// This machine's first IPv4 address other than loopback, if it has one.
std::optional<std::string> outside_address() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = all; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string(text).rfind("127.", 0) != 0) found = text;
  }
  ::freeifaddrs(all);
  return found;
}

TEST_F(Serve, ConnectionsFromOneClientAddressAreBoundedButNotFromLoopback) {
  const auto address = outside_address();
  if (!address) GTEST_SKIP() << "this machine has no IPv4 address beyond loopback";
  const stdfs::path token_file = tmp.path() / "serve.token";
  const std::string token = "per-client-token-0123456789";
  vk::fs::write_file(token_file, token);
  auto server = start({"--listen", "0.0.0.0:0", "--token-file", token_file.string(), "--max-connections-per-client",
                       "2", "--http-base", closed_base()});
  ASSERT_TRUE(server->started());
  const std::string request = "GET /api/packs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  RawConnection first(server->port(), *address), second(server->port(), *address);
  first.send(request);
  EXPECT_EQ(first.read_all(std::chrono::milliseconds(300)).rfind("HTTP/1.1 200", 0), 0u);
  // A third connection from the same address is closed at once, unanswered.
  RawConnection third(server->port(), *address);
  third.send(request);
  EXPECT_EQ(third.read_all(std::chrono::seconds(2)), "");
  // The two it holds still work, and loopback (a proxy on this machine) is not bounded.
  second.send(request);
  EXPECT_EQ(second.read_all(std::chrono::milliseconds(300)).rfind("HTTP/1.1 200", 0), 0u);
  std::vector<std::unique_ptr<RawConnection>> local;
  for (int i = 0; i < 4; ++i) {
    local.push_back(std::make_unique<RawConnection>(server->port()));
    local.back()->send(request);
    EXPECT_EQ(local.back()->read_all(std::chrono::milliseconds(300)).rfind("HTTP/1.1 200", 0), 0u) << i;
  }
  EXPECT_EQ(server->stop().status, 0);
}

TEST_F(Serve, StalledClientsDoNotHoldUpOthers) {
  auto server = start({"--threads", "2"});
  ASSERT_TRUE(server->started());
  // More stalled clients than request threads: some never finish their head, one stops
  // halfway through a body, one reads nothing of a large reply.
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 24; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(server->port()));
    stalled.back()->send(i % 2 ? "GET /api/search?q=mill HTTP/1.1\r\nHost: x\r\n" : "GE");
  }
  stalled.push_back(std::make_unique<RawConnection>(server->port()));
  stalled.back()->send("POST /api/ask HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"question\": ");
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(server->port()));
    std::string many;
    for (int j = 0; j < 200; ++j) many += "GET /api/figure/mill1 HTTP/1.1\r\nHost: x\r\n\r\n";
    stalled.back()->send(many);
  }
  auto c = client(*server);
  for (int i = 0; i < 20; ++i) {
    const auto begin = Clock::now();
    auto r = c.Get("/api/search?q=river%20mill");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(1000));
  }
  const auto exit = server->stop(SIGTERM, std::chrono::seconds(15));
  EXPECT_EQ(exit.status, 0) << "signal " << exit.signal << "\n" << exit.err;
}

// An OpenAI-compatible model server that answers in pieces, `pause` apart: as server-sent
// events when the request asks for a stream, else whole after the same time.
class PacedModelServer {
 public:
  PacedModelServer(std::vector<std::string> pieces, std::chrono::milliseconds pause) : pieces_(std::move(pieces)) {
    server_.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data": [{"id": "paced-model"}]})", "application/json");
    });
    server_.Post("/v1/chat/completions", [this, pause](const httplib::Request& req, httplib::Response& res) {
      if (vk::json::parse_strict(req.body).value("stream", false)) {
        res.set_chunked_content_provider("text/event-stream", [this, pause](size_t, httplib::DataSink& sink) {
          for (const std::string& piece : pieces_) {
            std::this_thread::sleep_for(pause);
            const std::string event =
                "data: " + vk::json::dump(Json{{"choices", Json::array({Json{{"delta", Json{{"content", piece}}}}})}}) +
                "\n\n";
            if (!sink.write(event.data(), event.size())) return false;
          }
          const std::string done = "data: [DONE]\n\n";
          sink.write(done.data(), done.size());
          sink.done();
          return true;
        });
        return;
      }
      std::string whole;
      for (const std::string& piece : pieces_) {
        std::this_thread::sleep_for(pause);
        whole += piece;
      }
      res.set_content(vk::json::dump(Json{{"choices", Json::array({Json{{"message", Json{{"content", whole}}}}})}}),
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PacedModelServer() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  std::vector<std::string> pieces_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(Serve, StreamedAnswersArriveInPiecesAsTheReaderWritesThem) {
  PacedModelServer model({"  The guild", " of millers", " granted it.", "\n"}, std::chrono::milliseconds(150));
  auto server = start({"--listen", "127.0.0.1:0", "--http-base", model.base()});
  ASSERT_TRUE(server->started());
  for (const char* path : {"/api/ask", "/v1/chat/completions"}) {
    SCOPED_TRACE(path);
    const std::string body =
        std::string(path) == "/api/ask"
            ? R"({"question": "Who granted the mill charter?", "stream": true})"
            : R"({"stream": true, "messages": [{"role": "user", "content": "Who granted the mill charter?"}]})";
    RawConnection c(server->port());
    c.send(std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    // Read as it comes: each piece must be there well before the reader's last one.
    std::vector<std::pair<Clock::time_point, std::string>> reads;
    std::string all;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    const std::string last = std::string(path) == "/api/ask" ? "event: record" : "data: [DONE]";
    while (all.find(last) == std::string::npos && Clock::now() < deadline) {
      std::string got = c.read_all(std::chrono::milliseconds(20));
      if (got.empty()) continue;
      reads.emplace_back(Clock::now(), got);
      all += got;
    }
    ASSERT_NE(all.find(last), std::string::npos) << all;
    auto arrival = [&](const std::string& text) {
      for (const auto& [when, got] : reads)
        if (got.find(text) != std::string::npos) return when;
      return Clock::time_point::max();
    };
    EXPECT_LT(arrival("The guild"), arrival(last) - std::chrono::milliseconds(250)) << all;
    EXPECT_LT(arrival("of millers"), arrival("granted it.")) << all;
    // The pieces join to the record's answer: no white space before or after it.
    const std::string events = all.substr(all.find("\r\n\r\n") + 4);
    std::string joined;
    std::string record_answer;
    size_t at = 0;
    while ((at = events.find("data: {", at)) != std::string::npos) {
      const size_t end = events.find('\n', at);
      const Json data = vk::json::parse_strict(events.substr(at + 6, end - at - 6));
      if (data.contains("text")) joined += data["text"].get<std::string>();
      if (data.contains("answer")) record_answer = data["answer"];
      if (data.contains("choices")) joined += data["choices"][0]["delta"].value("content", "");
      at = end;
    }
    if (std::string(path) == "/api/ask") {
      EXPECT_EQ(record_answer, "The guild of millers granted it.");
      EXPECT_EQ(joined, record_answer);
    } else {
      EXPECT_EQ(joined.rfind("The guild of millers granted it.\n\nSources: Mill charter; ", 0), 0u) << joined;
    }
  }
  EXPECT_EQ(server->stop().status, 0);
}

TEST_F(Serve, SigtermStopsCleanlyAndLeavesNoTemporaryFiles) {
  PacedModelServer model({"Slo", "wly."}, std::chrono::milliseconds(350));
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    auto server = start({"--listen", "127.0.0.1:0", "--http-base", model.base()});
    ASSERT_TRUE(server->started());
    EXPECT_FALSE(stdfs::is_empty(server->tmpdir()));  // the opened pack's work directory
    // A question in flight when the signal comes still gets its whole reply.
    auto in_flight = std::async(std::launch::async, [&] {
      auto c = client(*server);
      return c.Post("/api/ask", R"({"question": "Who granted the mill charter?", "stream": true})", "application/json");
    });
    auto c = client(*server);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Get("/api/figure/mill1")->status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto begin = Clock::now();
    auto exit = server->stop(signal_number);
    EXPECT_EQ(exit.status, 0) << exit.err;
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(10));
    auto reply = in_flight.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    auto events = events_of(reply->body);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().second["answer"], "Slowly.");
    EXPECT_TRUE(stdfs::is_empty(server->tmpdir())) << "left in " << server->tmpdir();
    EXPECT_EQ(exit.err, "");
  }
}

TEST_F(Serve, SeveralPacksAndFoldersNameThePackOfEachEntry) {
  const stdfs::path folder = tmp.path() / "shelf";
  stdfs::create_directories(folder);
  write_mill_pack(folder / "upper.vkn", "upper-mills");
  write_mill_pack(folder / "lower.vkn", "lower-mills");
  vk::fs::write_file(folder / "notes.txt", "not a pack");
  auto server = start({folder.string(), pack.string()});
  ASSERT_TRUE(server->started());
  auto c = client(*server);
  Json packs = vk::json::parse_strict(c.Get("/api/packs")->body);
  ASSERT_EQ(packs.size(), 3u);
  EXPECT_EQ(packs[0]["pack"], "lower");
  EXPECT_EQ(packs[1]["pack"], "upper");
  EXPECT_EQ(packs[2]["pack"], "mills");
  Json hits = vk::json::parse_strict(c.Get("/api/search?q=mill%20charter&k=10")->body);
  ASSERT_EQ(hits.size(), 6u);  // two documents of each pack hold the words
  EXPECT_EQ(hits[0].begin().key(), "pack");
  std::set<std::string> seen;
  for (const Json& h : hits) seen.insert(h["pack"].get<std::string>());
  EXPECT_EQ(seen, (std::set<std::string>{"lower", "upper", "mills"}));
  Json recall = vk::json::parse_strict(c.Get("/api/recall?q=river%20mill&max_hits=4")->body);
  ASSERT_EQ(recall.size(), 4u);
  EXPECT_EQ(recall[0]["pack"], "lower");
  EXPECT_EQ(c.Get("/api/figure/mill1?pack=upper")->status, 200);
  EXPECT_EQ(c.Get("/api/figure/mill1?pack=nowhere")->status, 404);
  EXPECT_EQ(c.Get("/api/figures?doc=Mill%20charter&pack=mills")->body, R"(["mill1"])");

  ServeProcess bad(tmp.path() / "bad", {"--listen", "127.0.0.1:0", (tmp.path() / "absent.vkn").string()});
  EXPECT_FALSE(bad.started());
  auto exit = bad.wait_for_exit();
  EXPECT_EQ(exit.status, 1);
  EXPECT_NE(exit.err.find("absent.vkn: no such pack file or folder"), std::string::npos) << exit.err;
  EXPECT_TRUE(stdfs::is_empty(bad.tmpdir()));
}

// The web tests' node packages (scripts/setup.d/serve-web-test), or why they cannot run.
std::optional<std::string> web_tests_unavailable() {
  const stdfs::path modules = stdfs::path(VK_SOURCE_DIR) / "runtime/serve-web-test/node_modules";
  if (!stdfs::exists(modules / "puppeteer-core") || !stdfs::exists(modules / "openai"))
    return "the web test packages are not in " + modules.string() + " (scripts/setup installs them with npm)";
  if (std::system("command -v node >/dev/null 2>&1") != 0) return std::string("node is not on PATH");
  return std::nullopt;
}

// Runs a script of web_test/ with node; its exit status (0 when it passed).
int run_web_test(const std::string& script, const std::vector<std::string>& args, const stdfs::path& log) {
  std::string cmd = "VK_WEB_TEST_MODULES='" + std::string(VK_SOURCE_DIR) +
                    "/runtime/serve-web-test/node_modules' node '" + std::string(VK_SOURCE_DIR) +
                    "/vossikin/serve/web_test/" + script + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >'" + log.string() + "' 2>&1";
  const int raw = std::system(cmd.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST_F(Serve, WebPageInHeadlessChromium) {
  if (auto why = web_tests_unavailable()) GTEST_SKIP() << *why;
  if (std::system("command -v chromium >/dev/null 2>&1") != 0 && !std::getenv("VK_CHROMIUM"))
    GTEST_SKIP() << "no chromium on PATH (Debian's chromium package; scripts/packages.txt lists it)";
  // The answer comes from the tiny test model when the model runtime is there. For the
  // README's picture (VK_SERVE_SCREENSHOT=docs/serve-page.png) a scripted model server
  // answers in a sentence instead of the tiny model's "ok ok ok".
  const char* keep = std::getenv("VK_SERVE_SCREENSHOT");
  // One thread for the tiny model: its runtime's threads wait by spinning, which a busy
  // machine (a test run in parallel) makes many times slower.
  vk::test_support::ScopedEnv one_thread("VELDMORAN_READER_THREADS", "1");
  vk::llm::testing::ModelServer model;
  model.chat(
      200,
      R"({"choices": [{"message": {"content": "The guild of millers granted the river mill its charter, in the spring [1]."}}]})");
  auto server =
      have_model_runtime() && !keep ? start({}, true) : start({"--listen", "127.0.0.1:0", "--http-base", model.base()});
  ASSERT_TRUE(server->started());
  const stdfs::path screenshot = keep ? stdfs::path(keep) : tmp.path() / "page.png";
  const stdfs::path log = tmp.path() / "page_test.log";
  const int status = run_web_test("page_test.mjs", {server->url(), screenshot.string()}, log);
  EXPECT_EQ(status, 0) << vk::fs::read_file(log);
  EXPECT_TRUE(stdfs::exists(screenshot));
  EXPECT_EQ(server->stop().status, 0);
}

TEST_F(Serve, OpenAiClientChatsWithThePacks) {
  if (auto why = web_tests_unavailable()) GTEST_SKIP() << *why;
  vk::llm::testing::ModelServer model;
  const stdfs::path token_file = tmp.path() / "serve.token";
  const std::string token = "openai-client-token-0123456789";
  vk::fs::write_file(token_file, token);
  auto server = start({"--listen", "0.0.0.0:0", "--token-file", token_file.string(), "--http-base", model.base()});
  ASSERT_TRUE(server->started());
  const stdfs::path log = tmp.path() / "openai_test.log";
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port()) + "/v1";
  EXPECT_EQ(run_web_test("openai_test.mjs", {base, token}, log), 0) << vk::fs::read_file(log);
  EXPECT_EQ(server->stop().status, 0);
}

TEST_F(Serve, TwoInstancesBehindNginxBothAnswer) {
  if (auto why = vk::testing::NginxPeer::unavailable_reason()) GTEST_SKIP() << *why;
  vk::llm::testing::ModelServer model;
  auto first = start({"--listen", "127.0.0.1:0", "--http-base", model.base()});
  auto second = start({"--listen", "127.0.0.1:0", "--http-base", model.base()});
  ASSERT_TRUE(first->started() && second->started());
  vk::testing::NginxPeer proxy(std::vector<int>{first->port(), second->port()});
  httplib::Client c("127.0.0.1", proxy.port());
  std::set<std::string> served_by;
  for (int i = 0; i < 12; ++i) {
    auto r = c.Get("/api/search?q=river%20mill&k=1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(vk::json::parse_strict(r->body)[0]["doc"], "Mill charter");
    served_by.insert(r->get_header_value("X-Vossikin-Served-By"));
  }
  EXPECT_EQ(served_by, (std::set<std::string>{"127.0.0.1:" + std::to_string(first->port()),
                                              "127.0.0.1:" + std::to_string(second->port())}));
  // A streamed answer passes through the proxy too.
  auto streamed =
      c.Post("/api/ask", R"({"question": "Who granted the mill charter?", "stream": true})", "application/json");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 200);
  EXPECT_EQ(events_of(streamed->body).back().second["answer"], "The answer.");
}

}  // namespace
