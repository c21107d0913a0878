// The service key stays with the service: no redirect of any kind takes a request (and
// its key header) to another host, no error message of the client carries the key,
// whatever the service answers, and an HTTPS service with an untrusted certificate is
// refused before anything is sent.
#include <gtest/gtest.h>

#include "vk/errors.h"
#include "vk/json.h"
#include "vk/testing/common/self_signed_https.h"
#include "vk/testing/tools/scripted_server.h"
#include "vk/tools/client.h"

namespace vk::tools {
namespace {

using vk::json::Json;

constexpr const char* kKey = "vk_live_SECRET123";

struct ToolCall {
  const char* route;  // as the scripted server names it
  const char* tool;
  Json args;
};

// One call of each kind of request: GET with a query, GET without, GET of a path
// segment, POST, and the memory endpoint's first request.
std::vector<ToolCall> one_of_each() {
  return {
      {"GET /v1/ask", "discover", {{"anchor", "aspirin"}}},
      {"GET /v1/spaces", "list_corpora", Json::object()},
      {"GET /v1/verify", "verify", {{"anchor", "a"}, {"target", "b"}}},
      {"GET /v1/evidence/e1", "get_evidence_event", {{"event_id", "e1"}}},
      {"POST /v1/synthesize/swanson", "swanson_discovery", {{"space", "s"}, {"anchor", {"a"}}}},
      {"GET /v1/mem", "remember", {{"text", "note"}}},
  };
}

std::string message_of(VeldmoranToolClient& c, const ToolCall& call) {
  try {
    c.dispatch(call.tool, call.args);
  } catch (const vk::Error& e) {
    return e.what();
  }
  return "";
}

TEST(ClientSecrecy, NoRedirectTakesARequestToAnotherHost) {
  testing::ScriptedServer elsewhere;
  for (const ToolCall& call : one_of_each()) elsewhere.script(call.route, {{200, "{}", ""}});
  for (int status : {301, 302, 303, 307, 308}) {
    testing::ScriptedServer service;
    VeldmoranToolClient c(service.base_url(), 10.0, kKey, "a passphrase");
    for (const ToolCall& call : one_of_each()) {
      std::string path = std::string(call.route).substr(std::string(call.route).find(' ') + 1);
      service.script(call.route, {{status, "{}", elsewhere.base_url() + path}});
      std::string message = message_of(c, call);
      EXPECT_NE(message.find(std::to_string(status)), std::string::npos) << call.tool << ": " << message;
      EXPECT_EQ(message.find("SECRET123"), std::string::npos) << message;
      EXPECT_EQ(service.hits(call.route), 1) << call.tool;
    }
  }
  EXPECT_EQ(elsewhere.total_hits(), 0) << "a redirect was followed, key header and all";
}

TEST(ClientSecrecy, RepliesThatQuoteTheKeyDoNotPutItInErrors) {
  struct Case {
    const char* what;
    testing::ScriptedReply reply;
  } cases[] = {
      {"refusal naming the key", {401, R"({"error": "invalid API key vk_live_SECRET123"})", ""}},
      {"server error naming the key", {500, R"({"error": "quota of vk_live_SECRET123 used up"})", ""}},
      {"GET refused with 422", {422, R"({"error": "bad anchor for vk_live_SECRET123"})", ""}},
      {"reply that is not JSON", {200, R"("hello vk_live_SECRET123, this is)", ""}},
      {"422 body that is not JSON", {422, R"("vk_live_SECRET123)", ""}},
  };
  for (const Case& c : cases) {
    testing::ScriptedServer service;
    service.script("GET /v1/ask", {c.reply});
    service.script("POST /v1/synthesize/rings", {c.reply});
    VeldmoranToolClient client(service.base_url(), 10.0, kKey, "");
    for (const ToolCall& call :
         {ToolCall{"", "discover", {{"anchor", "x"}}}, ToolCall{"", "iterative_narrowing", {{"space", "s"}}}}) {
      if (c.reply.status == 422 && std::string(call.tool) == "iterative_narrowing" && c.reply.body[0] == '{') {
        continue;  // a POST's 422 with JSON is the validation-failed record, not an error
      }
      try {
        client.dispatch(call.tool, call.args);
        ADD_FAILURE() << c.what << ", " << call.tool << ": no error";
      } catch (const vk::HttpStatusError& e) {
        EXPECT_EQ(std::string(e.what()).find("SECRET123"), std::string::npos) << c.what << ": " << e.what();
        EXPECT_EQ(e.body.find("SECRET123"), std::string::npos) << c.what << ": " << e.body;
      } catch (const vk::Error& e) {
        EXPECT_EQ(std::string(e.what()).find("SECRET123"), std::string::npos) << c.what << ": " << e.what();
      }
    }
  }
}

TEST(ClientSecrecy, AnHttpsServiceWithAnUntrustedCertificateIsRefused) {
  vk::http::testing::SelfSignedHttpsServer server;
  VeldmoranToolClient c(server.base_url(), 10.0, kKey, "a passphrase");
  for (const ToolCall& call : one_of_each()) {
    try {
      c.dispatch(call.tool, call.args);
      ADD_FAILURE() << call.tool << ": the untrusted service was accepted";
    } catch (const vk::TransportError& e) {
      std::string m = e.what();
      EXPECT_NE(m.find("certificate"), std::string::npos) << call.tool << ": " << m;
      EXPECT_TRUE(m.find("self-signed") != std::string::npos || m.find("self signed") != std::string::npos) << m;
      EXPECT_FALSE(e.sent) << call.tool;
    }
  }
  EXPECT_EQ(server.requests(), 0) << "a request got through, key header and all";
  EXPECT_EQ(server.trusting_get("/"), 200) << "the server itself works";
}

}  // namespace
}  // namespace vk::tools
