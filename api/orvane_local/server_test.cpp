// orvane-local over real HTTP on loopback, driven through the system's own request
// builders (vk::hosted) and HTTP client.
#include "vk/orvane_local/server.h"

#include <gtest/gtest.h>

#include "vk/crypto.h"
#include "vk/dialect/dialect.h"
#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/hosted/service.h"
#include "vk/http.h"

namespace {

using vk::json::Json;
namespace hosted = vk::hosted;

// GoogleTest builds a new fixture for each test, so keys, memory, event chains and recorded
// requests start empty every time. Members are destroyed in reverse order: the client goes first,
// then the server, and the temporary directory last, so the reader file outlives the server that
// serves it.
class OrvaneLocal : public ::testing::Test {
 protected:
  // The reader file is written before the server starts, and record_requests is switched on
  // because some tests read the traffic back through requests().
  void SetUp() override {
    vk::fs::write_file(dir_.path() / "model.gguf", file_bytes());
    vk::orvane_local::Config config;
    config.keys = {"key-a", "key-b"};
    config.spaces = {"pubmed", "arxiv"};
    config.reader_file = dir_.path() / "model.gguf";
    config.record_requests = true;
    server_ = std::make_unique<vk::orvane_local::Server>(config);
    server_->start();
  }

  // The values repeat every 251 bytes, a length that fits no power-of-two block, so a dropped,
  // repeated or shifted block shows up in a comparison. Byte 0 is 0 and byte 1000 is 7000 % 251 =
  // 223, so a reply that ignored a range start would differ at once.
  static std::string file_bytes() {
    std::string s;
    for (int i = 0; i < 300000; ++i) s.push_back(static_cast<char>(i * 7 % 251));
    return s;
  }

  // Returns the response whatever its status, which is why the tests of refusals use this and not
  // ok_json.
  vk::http::Response call(const hosted::Call& c, const std::string& key = "key-a") {
    return client_.send(hosted::to_http(c, server_->base_url(), key, 10));
  }
  // For requests that must succeed. The checks are EXPECT_ because GoogleTest's ASSERT_ macros
  // work only in functions returning void, so a wrong status is reported and the body is still
  // parsed.
  Json ok_json(const hosted::Call& c, const std::string& key = "key-a") {
    vk::http::Response r = call(c, key);
    EXPECT_EQ(r.status, 200) << c.path << ": " << r.body;
    EXPECT_EQ(*r.header("Content-Type"), "application/json");
    return Json::parse(r.body);
  }

  vk::fs::TempDir dir_{"vk_orvane_test_"};
  std::unique_ptr<vk::orvane_local::Server> server_;
  vk::http::Client client_;
};

// One call from each builder, for checks that concern the key alone. The arguments need not lead
// to a successful reply: the evidence id merely has the length of a SHA-256 hex digest and names
// no event created here.
std::vector<hosted::Call> every_request() {
  return {
      hosted::ask("alpha,beta"),
      hosted::reader_url(),
      hosted::verify("a", "b", std::string("claim")),
      hosted::spaces(),
      hosted::swanson("pubmed", Json::array({"x"}), "random_walk", "discovery_ratio", 15),
      hosted::rings("pubmed", Json::array(), 6, 5),
      hosted::multimethod("pubmed", Json{{"g", Json::array({"v"})}}, "g", 25),
      hosted::evidence(std::string(64, 'a')),
      hosted::mem_salt(),
      hosted::mem_remember(Json::array(), Json::object()),
      hosted::mem_recall(Json::array()),
  };
}

// Besides an empty and an unknown key, the list holds a prefix of a real key ("key-") and a real
// key with one more letter ("key-aa"), so a comparison of only the common length would fail here.
TEST_F(OrvaneLocal, OnlyTheKeysItWasStartedWithAreAccepted) {
  for (const auto& c : every_request()) {
    for (const std::string key : {"", "key-c", "key-", "key-aa"}) {
      vk::http::Response r = call(c, key);
      EXPECT_EQ(r.status, 401) << c.path << " with key '" << key << "'";
      Json body = Json::parse(r.body);
      ASSERT_TRUE(body.contains("error")) << r.body;
      // Configured keys and the non-empty wrong ones all contain "key-", so this one search covers
      // both the key that was sent and those that would have worked.
      EXPECT_EQ(body["error"].get<std::string>().find("key-"), std::string::npos) << "never echoes a key";
    }
    // Only 401 is ruled out, since an accepted key can still get another error, such as for the
    // unknown evidence id.
    EXPECT_NE(call(c, "key-b").status, 401) << c.path;
  }
}

TEST_F(OrvaneLocal, EveryRequestGetsTheFieldsTheSystemReliesOn) {
  Json ask = ok_json(hosted::ask("alpha,beta"));
  EXPECT_EQ(ask["anchor"], "alpha,beta");
  EXPECT_TRUE(ask["narration"].is_string());
  ASSERT_FALSE(ask["bridges"].empty());
  for (const auto& b : ask["bridges"]) {
    EXPECT_TRUE(b["concept"].is_string());
    EXPECT_TRUE(b["ratio"].is_number());
    EXPECT_TRUE(b["direct"].is_number());
  }
  // Compares the whole reply, including the ratios and narration, with the one saved above.
  EXPECT_EQ(ok_json(hosted::ask("alpha,beta")), ask) << "equal requests, equal replies";

  EXPECT_TRUE(ok_json(hosted::reader_url())["url"].is_string());
  Json verdict = ok_json(hosted::verify("a", "b"));
  EXPECT_TRUE(verdict["verdict"].is_string());
  EXPECT_TRUE(verdict["bridges"].is_array());

  Json spaces = ok_json(hosted::spaces());
  // The spaces must come back in the order they were configured, not sorted: "pubmed" stays ahead
  // of "arxiv".
  ASSERT_EQ(spaces["spaces"].size(), 2u);
  EXPECT_EQ(spaces["spaces"][0]["name"], "pubmed");
  EXPECT_EQ(spaces["spaces"][1]["name"], "arxiv");

  Json sw = ok_json(hosted::swanson("pubmed", Json::array({"x"}), "random_walk", "discovery_ratio", 7));
  EXPECT_EQ(sw["results"].size(), 7u);
  EXPECT_TRUE(sw["elapsed_sec"].is_number());
  Json rings = ok_json(hosted::rings("arxiv", Json::array(), 3, 2));
  // Three rings of two need six concepts, fewer than the vocabulary holds, so even the last ring,
  // index 2, must be full.
  ASSERT_EQ(rings["rings"].size(), 3u);
  EXPECT_EQ(rings["rings"][2]["concepts"].size(), 2u);
  Json mm = ok_json(hosted::multimethod("pubmed", Json{{"g", Json::array({"v"})}}, "g", 4));
  EXPECT_EQ(mm["convergence"].size(), 4u);

  // swanson_reply sets no event_id itself, so this also shows that the server adds one to the
  // reply and that it can be looked up afterwards.
  Json event = ok_json(hosted::evidence(sw["event_id"].get<std::string>()));
  EXPECT_EQ(event["event_id"], sw["event_id"]);

  Json unknown_space = Json::parse(call(hosted::rings("nope", Json::array(), 1, 1)).body);
  EXPECT_NE(unknown_space["error"].get<std::string>().find("unknown space: nope"), std::string::npos);
}

// Each body has one fault, and the first detail must name the field at fault. Wrong values count
// as well as absent ones: top_n as the string "15" is not converted, a seq that uses "t" with no
// entry for it is blamed on dict, and the unknown action "forget" is blamed on action.
TEST_F(OrvaneLocal, BodiesLackingARequiredFieldGet422WithDetails) {
  struct Case {
    std::string path;
    Json body;
    std::string field;
  } cases[] = {
      {"/v1/synthesize/swanson", Json{{"anchor", Json::array({"x"})}}, "space"},
      {"/v1/synthesize/swanson", Json{{"space", "pubmed"}}, "anchor"},
      {"/v1/synthesize/swanson", Json{{"space", "pubmed"}, {"anchor", "x"}, {"top_n", "15"}}, "top_n"},
      {"/v1/synthesize/rings", Json{{"max_rings", 2}}, "space"},
      {"/v1/synthesize/multimethod", Json{{"space", "pubmed"}, {"primary_anchor", "g"}}, "anchor_groups"},
      {"/v1/synthesize/multimethod", Json{{"space", "pubmed"}, {"anchor_groups", Json::object()}}, "primary_anchor"},
      {"/v1/mem", Json::object(), "action"},
      {"/v1/mem", Json{{"action", "remember"}, {"dict", Json::object()}}, "seq"},
      {"/v1/mem", Json{{"action", "remember"}, {"seq", Json::array()}}, "dict"},
      {"/v1/mem", Json{{"action", "remember"}, {"seq", Json::array({"t"})}, {"dict", Json::object()}}, "dict"},
      {"/v1/mem", Json{{"action", "recall"}}, "qseq"},
      {"/v1/mem", Json{{"action", "forget"}}, "action"},
  };
  for (const auto& c : cases) {
    hosted::Call call_ = {"POST", c.path, {}, c.body};
    vk::http::Response r = call(call_);
    EXPECT_EQ(r.status, 422) << c.path << " " << c.body.dump();
    Json detail = Json::parse(r.body)["detail"];
    ASSERT_TRUE(detail.is_array()) << r.body;
    ASSERT_FALSE(detail.empty());
    // loc holds the place first and the field name second, as FieldCheck::problem builds it.
    EXPECT_EQ(detail[0]["loc"][1], c.field) << r.body;
    EXPECT_TRUE(detail[0]["msg"].is_string());
  }
  // The builders carry parsed JSON and cannot express broken text, so the raw body is put in after
  // to_http has made the request.
  hosted::Call not_json = {"POST", "/v1/mem", {}, std::nullopt};
  vk::http::Request raw = hosted::to_http(not_json, server_->base_url(), "key-a", 10);
  raw.body = "{not json";
  EXPECT_EQ(client_.send(raw).status, 422);
}

// The steps build on each other: the later counts and matches depend on the three stores made
// first and on the order they were made in.
TEST_F(OrvaneLocal, MemoryStoresPerKeyAndRecallsTheExactSpan) {
  Json salt_a = ok_json(hosted::mem_salt());
  EXPECT_EQ(ok_json(hosted::mem_salt()), salt_a) << "one salt per key, issued once";
  // The salt travels as Base64 and must be decoded to its 16 raw bytes before the Dialect is built
  // from it.
  std::string salt = vk::dialect::base64_decode(salt_a["salt"].get<std::string>());
  EXPECT_EQ(salt.size(), 16u);
  EXPECT_NE(ok_json(hosted::mem_salt(), "key-b")["salt"], salt_a["salt"]);

  vk::dialect::Dialect dia("correct horse", salt);
  // Encodes the text on the client side and sends only the resulting seq and dict, with a sealed
  // title. Passing std::nullopt as id leaves the choice of id to the server.
  auto store = [&](const std::string& text, std::optional<std::string> id, const std::string& key = "key-a") {
    Json enc = vk::dialect::to_json(dia.encode(text));
    return ok_json(hosted::mem_remember(enc["seq"], enc["dict"], id, dia.seal("title")), key);
  };
  Json first = store("The quick brown fox jumps.", dia.doc_id("notes"));
  EXPECT_EQ(first["id"], dia.doc_id("notes"));
  EXPECT_EQ(first["used_docs"], 1);
  Json second = store("A fox, a quick brown fox!", std::nullopt);
  Json third = store("no foxes here", std::nullopt);
  EXPECT_EQ(third["used_docs"], 3);
  EXPECT_TRUE(second["id"].is_string());
  EXPECT_NE(second["id"], third["id"]) << "each store without id gets a fresh one";
  EXPECT_GT(third["used_bytes"].get<long>(), first["used_bytes"].get<long>());

  // The query is five tokens, three words and the two spaces between them. In the second text the
  // first "fox" is no hit, because the whole run must match; the run starts later, at "quick".
  // Matches are expected in the order the items were stored.
  Json hits = ok_json(hosted::mem_recall(dia.query_seq("quick brown fox")));
  ASSERT_EQ(hits["matches"].size(), 2u);
  EXPECT_EQ(hits["matches"][0]["doc"], dia.doc_id("notes"));
  EXPECT_EQ(hits["matches"][1]["doc"], second["id"]);
  EXPECT_EQ(hits["docs_searched"], 3);
  // Token counts 10, 13 and 5 minus the query's 5 tokens, plus one each.
  EXPECT_EQ(hits["positions_checked"], 6 + 9 + 1);
  vk::dialect::SealedMap sealed;
  // reveal needs the sealed text of each token id, so the reply's JSON object is copied into the
  // map type it takes.
  for (const auto& [tid, s] : hits["sealed"].items()) sealed[tid] = s.get<std::string>();
  for (const auto& m : hits["matches"]) {
    EXPECT_EQ(dia.reveal(m["tids"].get<std::vector<std::string>>(), sealed), "quick brown fox");
  }

  // Case, whitespace and part words do not match.
  for (const char* miss : {"Quick brown fox", "quick  brown", "uick", "fo"}) {
    EXPECT_TRUE(ok_json(hosted::mem_recall(dia.query_seq(miss)))["matches"].empty()) << miss;
  }

  // Storing under a used id replaces that item.
  Json replaced = store("nothing swift remains", dia.doc_id("notes"));
  // The count stays at 3 where a new item would have made it 4.
  EXPECT_EQ(replaced["used_docs"], 3);
  // The text under "notes" no longer holds the phrase, so only the second item may match; a hit on
  // "notes" would mean old tokens were left behind.
  hits = ok_json(hosted::mem_recall(dia.query_seq("quick brown fox")));
  ASSERT_EQ(hits["matches"].size(), 1u);
  EXPECT_EQ(hits["matches"][0]["doc"], second["id"]);

  // Another key's memory is its own.
  Json other = ok_json(hosted::mem_recall(dia.query_seq("quick brown fox")), "key-b");
  EXPECT_TRUE(other["matches"].empty());
  EXPECT_EQ(other["docs_searched"], 0);
}

// Creates three events in a row, then walks them from the oldest, checking that each names the one
// before it.
TEST_F(OrvaneLocal, EvidenceEventsFormAHashLinkedChainPerKey) {
  std::vector<std::string> ids;
  for (int n : {1, 2, 3}) {
    ids.push_back(ok_json(hosted::rings("pubmed", Json::array(), n, 1))["event_id"].get<std::string>());
  }
  // The first event has no predecessor, so its parent must be JSON null; after that each id
  // becomes the next expected parent.
  Json previous = nullptr;
  for (size_t i = 0; i < ids.size(); ++i) {
    Json e = ok_json(hosted::evidence(ids[i]));
    EXPECT_EQ(e["event_id"], ids[i]);
    EXPECT_EQ(e["seq"], i);
    EXPECT_EQ(e["parent"], previous);
    Json content = Json::object();
    // The id is the SHA-256 of the dumped content without event_id itself. As parent is part of
    // that content, changing one event would change its id and the ids of those after it.
    for (const char* f : {"parent", "seq", "kind", "request_sha256", "reply_sha256"}) content[f] = e[f];
    EXPECT_EQ(vk::crypto::to_hex(vk::crypto::sha256(vk::json::dump(content))), ids[i]);
    previous = ids[i];
  }
  EXPECT_EQ(call(hosted::evidence(ids[0]), "key-b").status, 404) << "another key's chain is not visible";
  // An id that looks like a path must end in 404 too, and not resolve to something else.
  EXPECT_EQ(call(hosted::evidence("ab/../cd")).status, 404);
}

TEST_F(OrvaneLocal, ReaderUrlIsSignedAndServesTheFileWithRanges) {
  std::string url = ok_json(hosted::reader_url())["url"];
  // rfind with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(url.rfind(server_->base_url() + "/files/model.gguf?", 0), 0u) << url;

  // Built by hand without a key header: the signed query in the URL is all that grants access to
  // the file.
  vk::http::Request get;
  get.url = url;
  vk::http::Response whole = client_.send(get);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, file_bytes());

  // An open-ended range runs to the end of the file, so 300000 - 1000 = 299000 bytes are expected.
  get.headers = {{"Range", "bytes=1000-"}};
  vk::http::Response tail = client_.send(get);
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, file_bytes().substr(1000));

  vk::http::Request forged;
  // Changes just the last character, and surely changes it: a final "0" becomes "1", and anything
  // else becomes "0".
  forged.url = url.substr(0, url.size() - 1) + (url.back() == '0' ? "1" : "0");
  EXPECT_EQ(client_.send(forged).status, 403);

  // Requests are listed in order of arrival, so index 0 is the call for the URL and index 1 the
  // first download.
  auto files = server_->requests();
  ASSERT_GE(files.size(), 3u);
  EXPECT_EQ(files[0].path, "/v1/ask");
  EXPECT_EQ(files[0].query, "action=reader_url");
  // The two spellings of the header name show that lookup ignores case; a null pointer means the
  // header was not sent.
  ASSERT_NE(files[0].header("x-veldmoran-key"), nullptr);
  EXPECT_EQ(*files[0].header("X-Veldmoran-Key"), "key-a");
  EXPECT_EQ(files[1].path, "/files/model.gguf");
  EXPECT_EQ(files[1].header("X-Veldmoran-Key"), nullptr);
}

// Stands outside the fixture because each block needs its own configuration: first a fixed URL
// that must be returned unchanged, then neither a URL nor a file, which must give 404.
TEST(OrvaneLocalConfig, ReaderUrlAsGivenOrNone) {
  vk::http::Client client;
  {
    vk::orvane_local::Config config;
    config.keys = {"k"};
    config.reader_url = "https://files.example/model.gguf?sig=1";
    vk::orvane_local::Server server(config);
    server.start();
    auto r = client.send(hosted::to_http(hosted::reader_url(), server.base_url(), "k", 10));
    EXPECT_EQ(Json::parse(r.body)["url"], config.reader_url);
  }
  {
    vk::orvane_local::Config config;
    config.keys = {"k"};
    vk::orvane_local::Server server(config);
    server.start();
    auto r = client.send(hosted::to_http(hosted::reader_url(), server.base_url(), "k", 10));
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(Json::parse(r.body)["error"].is_string());
    // A path that no route serves must also answer with a JSON error.
    r = client.send(hosted::to_http(hosted::Call{"GET", "/v2/nothing", {}, {}}, server.base_url(), "k", 10));
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(Json::parse(r.body)["error"].is_string());
  }
}

TEST_F(OrvaneLocal, RecordsRequestsAsTheyArrived) {
  server_->clear_requests();
  call(hosted::verify("a b", "c"));
  call(hosted::mem_recall(Json::array({"t"})));
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  // The target is kept in its encoded form, with the space as %20, and no claim parameter appears
  // when none was given.
  EXPECT_EQ(seen[0].target, "/v1/verify?anchor=a%20b&target=c");
  EXPECT_EQ(seen[1].method, "POST");
  // The body is compared as text, so even the spaces after colons and commas must be kept.
  EXPECT_EQ(seen[1].body, R"({"action": "recall", "qseq": ["t"]})");
  EXPECT_EQ(*seen[1].header("content-type"), "application/json");
}

}  // namespace
