// Every tool through real HTTP to the stand-in service: what arrives is what the client
// is meant to send.
#include "vk/tools/client.h"

#include <gtest/gtest.h>

#include "vk/errors.h"
#include "vk/testing/tools/scripted_server.h"
#include "vk/testing/tools/service_fixture.h"
#include "vk/testing/tools/wire_proxy.h"
#include "vk/tools/formatting.h"

namespace vk::tools {
namespace {

using testing::parse_query;
using testing::QueryPairs;
using vk::json::Json;

class ClientTest : public testing::ServiceTest {
 protected:
  // The three extra slashes make each test that uses this helper also rely on the constructor
  // stripping them.
  VeldmoranToolClient client() { return VeldmoranToolClient(url() + "///", 10.0, testing::kKey, ""); }
};

TEST_F(ClientTest, BaseUrlLosesTrailingSlashesAndTheKeyTravelsInItsHeader) {
  VeldmoranToolClient c(url() + "///", 10.0, testing::kKey, "");
  EXPECT_EQ(c.base_url, url());
  c.dispatch("discover", {{"anchor", "sepsis"}});
  auto r = last();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/v1/ask");
  ASSERT_NE(r.header("X-Veldmoran-Key"), nullptr);
  EXPECT_EQ(*r.header("X-Veldmoran-Key"), testing::kKey);
}

// An explicitly empty key is not replaced by the one from the library settings. The service
// refuses the request with 401 but has still recorded it, so the absence of the header can be
// checked afterwards.
TEST_F(ClientTest, AnEmptyKeySendsNoKeyHeaderAtAll) {
  VeldmoranToolClient c(url(), 10.0, "", "");
  try {
    c.dispatch("list_corpora", Json::object());
    // FAIL() returns from the test instead of throwing, so the catch below does not swallow it.
    FAIL() << "the service accepted a request without a key";
  } catch (const vk::HttpStatusError& e) {
    EXPECT_EQ(e.status, 401);
  }
  EXPECT_EQ(last().header("X-Veldmoran-Key"), nullptr);
}

TEST_F(ClientTest, QueryToolsSendTheirParametersInOrder) {
  struct Case {
    const char* tool;
    Json args;
    const char* path;
    QueryPairs query;
  };
  // The expected queries hold decoded texts. They show a list joined with a comma, a fixed
  // parameter order (target is given first yet sent second), an empty claim dropped, and an
  // argument that list_corpora does not use ignored.
  const Case cases[] = {
      {"discover", {{"anchor", Json::array({"alpha", "beta gamma"})}}, "/v1/ask", {{"anchor", "alpha,beta gamma"}}},
      {"discover", {{"anchor", "crème brûlée"}}, "/v1/ask", {{"anchor", "crème brûlée"}}},
      {"verify", {{"target", "b"}, {"anchor", "a"}}, "/v1/verify", {{"anchor", "a"}, {"target", "b"}}},
      {"verify", {{"anchor", "a"}, {"target", "b"}, {"claim", ""}}, "/v1/verify", {{"anchor", "a"}, {"target", "b"}}},
      {"verify",
       {{"claim", "A causes B & more"}, {"anchor", Json::array({"a1", "a2"})}, {"target", "b"}},
       "/v1/verify",
       {{"anchor", "a1,a2"}, {"target", "b"}, {"claim", "A causes B & more"}}},
      {"list_corpora", {{"ignored", 1}}, "/v1/spaces", {}},
  };
  VeldmoranToolClient c = client();
  for (const auto& x : cases) {
    SCOPED_TRACE(std::string(x.tool) + " " + x.args.dump());
    Json reply = c.dispatch(x.tool, x.args);
    EXPECT_TRUE(reply.is_object());
    auto r = last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, x.path);
    EXPECT_EQ(parse_query(r.query), x.query);
    EXPECT_TRUE(r.body.empty());
  }
  Json spaces = c.dispatch("list_corpora");
  EXPECT_EQ(summary_of_tool_payload(spaces, "list_corpora"), "2 corpus space(s): pubmed, arxiv");
}

TEST_F(ClientTest, SynthesisToolsSendBodiesWithDefaultsAndCaps) {
  struct Case {
    const char* tool;
    Json args;
    const char* path;
    const char* body;
  };
  const Json anchor = Json::array({"a", "b"});
  // Bodies are compared as raw text, so key order, the blank after each comma and colon, and the
  // form of numbers all count. The first row gives anchor before space and still expects space
  // first. The values trace the rules of dispatch: 80 is cut to 50, the text "20" becomes a
  // number, 7.9 becomes 7, 0 is not raised, and a null weighting is kept rather than replaced by
  // the default.
  const Case cases[] = {
      {"swanson_discovery",
       {{"anchor", anchor}, {"space", "pubmed"}},
       "/v1/synthesize/swanson",
       R"({"space": "pubmed", "anchor": ["a", "b"], "weighting": "random_walk", "rank_by": "discovery_ratio", "top_n": 15})"},
      {"swanson_discovery",
       {{"space", "pubmed"}, {"anchor", anchor}, {"top_n", 80}, {"weighting", "raw"}, {"rank_by", "score"}},
       "/v1/synthesize/swanson",
       R"({"space": "pubmed", "anchor": ["a", "b"], "weighting": "raw", "rank_by": "score", "top_n": 50})"},
      {"swanson_discovery",
       {{"space", "pubmed"}, {"anchor", anchor}, {"top_n", "20"}},
       "/v1/synthesize/swanson",
       R"({"space": "pubmed", "anchor": ["a", "b"], "weighting": "random_walk", "rank_by": "discovery_ratio", "top_n": 20})"},
      {"swanson_discovery",
       {{"space", "pubmed"}, {"anchor", anchor}, {"top_n", 0}, {"weighting", nullptr}},
       "/v1/synthesize/swanson",
       R"({"space": "pubmed", "anchor": ["a", "b"], "weighting": null, "rank_by": "discovery_ratio", "top_n": 0})"},
      {"iterative_narrowing",
       {{"space", "pubmed"}},
       "/v1/synthesize/rings",
       R"({"space": "pubmed", "anchor": [], "max_rings": 6, "top_per_ring": 5})"},
      {"iterative_narrowing",
       {{"space", "pubmed"}, {"max_rings", 12}, {"top_per_ring", 7.9}, {"anchor", anchor}},
       "/v1/synthesize/rings",
       R"({"space": "pubmed", "anchor": ["a", "b"], "max_rings": 10, "top_per_ring": 7})"},
      {"multimethod_convergence",
       {{"space", "pubmed"}, {"anchor_groups", {{"g", anchor}}}, {"primary_anchor", "g"}, {"top_per_method", 100}},
       "/v1/synthesize/multimethod",
       R"({"space": "pubmed", "anchor_groups": {"g": ["a", "b"]}, "primary_anchor": "g", "top_per_method": 50})"},
      {"multimethod_convergence",
       {{"space", "pubmed"}, {"anchor_groups", Json::object()}, {"primary_anchor", "g"}},
       "/v1/synthesize/multimethod",
       R"({"space": "pubmed", "anchor_groups": {}, "primary_anchor": "g", "top_per_method": 25})"},
  };
  VeldmoranToolClient c = client();
  for (const auto& x : cases) {
    SCOPED_TRACE(std::string(x.tool) + " " + x.args.dump());
    Json reply = c.dispatch(x.tool, x.args);
    // A POST answered with 422 does not throw but returns a record with an error key, so the reply
    // itself has to be looked at.
    EXPECT_FALSE(reply.contains("error")) << reply.dump();
    auto r = last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, x.path);
    EXPECT_EQ(r.body, x.body);
    ASSERT_NE(r.header("Content-Type"), nullptr);
    EXPECT_EQ(*r.header("Content-Type"), "application/json");
  }
}

TEST_F(ClientTest, IntegerValuesOfCounts) {
  // Each pair holds the value given and the number sent, after the cap of 50. -2.7 is cut toward
  // zero to -2, not rounded to -3. 1e30 and the text of twenty nines both exceed int64, saturate
  // at its maximum and are then capped to 50.
  const std::pair<Json, int64_t> accepted[] = {
      {Json(-3), -3},    {Json(true), 1},     {Json(false), 0},
      {Json(-2.7), -2},  {Json(" +12 "), 12}, {Json("-4"), -4},
      {Json(49.99), 49}, {Json(1e30), 50},    {Json("99999999999999999999"), 50},
  };
  VeldmoranToolClient c = client();
  for (const auto& [value, sent] : accepted) {
    SCOPED_TRACE(value.dump());
    c.dispatch("swanson_discovery", {{"space", "pubmed"}, {"anchor", "a"}, {"top_n", value}});
    EXPECT_EQ(Json::parse(last().body)["top_n"], sent);
  }
}

TEST_F(ClientTest, BadArgumentsFailBeforeAnythingIsSent) {
  struct Case {
    const char* tool;
    Json args;
    const char* missing_key;  // nullptr: an invalid-argument error
  };
  // A null top_n is refused although an absent one would get the default, and the text "1.5" is
  // refused although the number 1.5 would be cut to 1. The rows with a key name leave that
  // required key out and expect the error to carry it.
  const Case cases[] = {
      {"swanson_discovery", {{"space", "pubmed"}, {"anchor", "a"}, {"top_n", "abc"}}, nullptr},
      {"swanson_discovery", {{"space", "pubmed"}, {"anchor", "a"}, {"top_n", nullptr}}, nullptr},
      {"swanson_discovery", {{"space", "pubmed"}, {"anchor", "a"}, {"top_n", "1.5"}}, nullptr},
      {"iterative_narrowing", {{"space", "pubmed"}, {"max_rings", Json::array()}}, nullptr},
      {"multimethod_convergence",
       {{"space", "s"}, {"anchor_groups", Json::object()}, {"primary_anchor", "g"}, {"top_per_method", "many"}},
       nullptr},
      {"Discover", {{"anchor", "a"}}, nullptr},
      {"", Json::object(), nullptr},
      {"discover", Json::object(), "anchor"},
      {"verify", {{"anchor", "a"}}, "target"},
      {"swanson_discovery", {{"anchor", "a"}}, "space"},
      {"swanson_discovery", {{"space", "pubmed"}}, "anchor"},
      {"iterative_narrowing", Json::object(), "space"},
      {"multimethod_convergence", {{"space", "s"}, {"primary_anchor", "g"}}, "anchor_groups"},
      {"multimethod_convergence", {{"space", "s"}, {"anchor_groups", Json::object()}}, "primary_anchor"},
      {"get_evidence_event", Json::object(), "event_id"},
  };
  VeldmoranToolClient c = client();
  for (const auto& x : cases) {
    SCOPED_TRACE(std::string(x.tool) + " " + x.args.dump());
    size_t before = count();
    if (x.missing_key) {
      try {
        c.dispatch(x.tool, x.args);
        ADD_FAILURE() << "no error";
      } catch (const vk::KeyMissing& e) {
        EXPECT_EQ(e.key, x.missing_key);
      }
    } else {
      EXPECT_THROW(c.dispatch(x.tool, x.args), vk::InvalidArgument);
    }
    // Equal counts before and after show that the client itself refused the arguments, not the
    // service.
    EXPECT_EQ(count(), before) << "something was sent";
  }
  try {
    c.dispatch("no_such_tool");
  } catch (const vk::InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Unknown tool: no_such_tool");
  }
}

TEST_F(ClientTest, EvidenceIdsStayOneEncodedPathSegment) {
  VeldmoranToolClient c = client();
  Json swanson = c.dispatch("swanson_discovery", {{"space", "pubmed"}, {"anchor", "a"}});
  ASSERT_TRUE(swanson.contains("event_id")) << swanson.dump();
  std::string id = swanson["event_id"];
  Json event = c.dispatch("get_evidence_event", {{"event_id", id}});
  EXPECT_EQ(event["event_id"], id);
  EXPECT_EQ(last().target, "/v1/evidence/" + id);

  // Left as they are, the slash, question mark and hash would split the path or begin a query or
  // fragment. Encoded, they become %2F, %3F and %23, and the blank %20; é becomes its two UTF-8
  // bytes %C3%A9, and ~ is an unreserved character that stays. The service answers this id with an
  // error status, yet the target it received is still recorded for the next check.
  EXPECT_THROW(c.dispatch("get_evidence_event", {{"event_id", "a/b?c#d é~"}}), vk::HttpStatusError);
  EXPECT_EQ(last().target, "/v1/evidence/a%2Fb%3Fc%23d%20%C3%A9~");
}

TEST_F(ClientTest, ValidationFailuresComeBackFromPostsAndRaiseFromGets) {
  VeldmoranToolClient c = client();
  // dispatch does not check the type of space, so 42 reaches the service and is answered with a
  // 422. The record then holds exactly two keys, error first and detail second.
  Json record = c.dispatch("swanson_discovery", {{"space", 42}, {"anchor", "a"}});
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record.begin().key(), "error");
  EXPECT_EQ(record["error"], "validation_failed");
  EXPECT_TRUE(record["detail"].is_object()) << record.dump();
  EXPECT_EQ(summary_of_tool_payload(record, "swanson_discovery"), "[swanson_discovery] error: validation_failed");

  try {
    c._get("/v1/ask", {{"action", "not-an-action"}});
    FAIL() << "a GET answered 422 did not raise";
  } catch (const vk::HttpStatusError& e) {
    EXPECT_EQ(e.status, 422);
  }
}

TEST(ClientReplies, StatusesAndBodiesThatAreNotJson) {
  testing::ScriptedServer server;
  // The scripted replies are used up one per call, so the four iterative_narrowing calls below
  // must stay in this order: 422 with JSON, 422 without JSON, 500, then 200.
  server.script("POST /v1/synthesize/rings", {{422, R"({"detail": [{"loc": ["body", "space"]}]})", ""},
                                              {422, "not json", ""},
                                              {500, R"({"error": "boom"})", ""},
                                              {200, "[1, 2]", ""}});
  server.script("GET /v1/spaces", {{200, "<html>", ""}});
  VeldmoranToolClient c(server.base_url(), 10.0, "k", "");
  Json args = {{"space", "s"}};
  // The whole body of the reply is placed under detail; as that body has a detail key of its own,
  // the word appears twice.
  EXPECT_EQ(
      c.dispatch("iterative_narrowing", args),
      (Json{{"error", "validation_failed"}, {"detail", {{"detail", Json::array({{{"loc", {"body", "space"}}}})}}}}));
  EXPECT_THROW(c.dispatch("iterative_narrowing", args), vk::JsonDecodeError);
  try {
    c.dispatch("iterative_narrowing", args);
    FAIL();
  } catch (const vk::HttpStatusError& e) {
    EXPECT_EQ(e.status, 500);
  }
  EXPECT_EQ(c.dispatch("iterative_narrowing", args), Json::array({1, 2}));
  EXPECT_THROW(c.dispatch("list_corpora"), vk::JsonDecodeError);
}

TEST(ClientReplies, RedirectsAreNotFollowed) {
  // This second server would answer properly, so following the redirect would end in a normal
  // return and reach FAIL(). It has to exist first, as its URL goes into the other server's reply.
  testing::ScriptedServer elsewhere;
  elsewhere.script("GET /v1/spaces", {{200, R"({"spaces": []})", ""}});
  testing::ScriptedServer server;
  server.script("GET /v1/spaces", {{302, "{}", elsewhere.base_url() + "/v1/spaces"}});
  VeldmoranToolClient c(server.base_url(), 10.0, "k", "");
  try {
    c.dispatch("list_corpora");
    FAIL() << "the redirect was followed";
  } catch (const vk::HttpStatusError& e) {
    EXPECT_EQ(e.status, 302);
  }
  // Zero hits is the stronger check: the status alone would not show whether a request carrying
  // the key had also gone to the other server.
  EXPECT_EQ(elsewhere.total_hits(), 0) << "the key went to another host";
}

TEST_F(ClientTest, OneConnectionServesEveryCallUntilClose) {
  testing::WireProxy proxy(server_->port());
  {
    VeldmoranToolClient c(proxy.base_url(), 10.0, testing::kKey, "");
    c.dispatch("list_corpora");
    c.dispatch("discover", {{"anchor", "x"}});
    c.dispatch("swanson_discovery", {{"space", "pubmed"}, {"anchor", "a"}});
    EXPECT_EQ(proxy.connections(), 1);
    c.close();
    // After close() the client throws instead of opening a new connection, and the count taken
    // outside the block confirms that neither this call nor the destructor added one.
    EXPECT_THROW(c.dispatch("list_corpora"), vk::TransportError);
  }
  EXPECT_EQ(proxy.connections(), 1);
}

TEST(ClientTransport, AnUnreachableServiceIsATransportError) {
  // A port that was free a moment ago and has no listener now.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing leaves sin_port at 0, which asks the system for any free port; getsockname below then
  // reads back the one it chose. The socket is bound but never listens, so it only serves to find
  // a port number.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  VeldmoranToolClient c("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), 2.0, "k", "");
  EXPECT_THROW(c.dispatch("list_corpora"), vk::TransportError);
}

}  // namespace
}  // namespace vk::tools
