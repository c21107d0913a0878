// The protocol layer with a stand-in tool runner; the whole server against the stand-in
// service and the official MCP client is test/client.mjs.
#include "vk/mcp/server.h"

#include <gtest/gtest.h>

#include "vk/errors.h"

namespace vk::mcp {
namespace {

using vk::json::Json;

// The fixture gives each test its own server. A marker key in the arguments picks how the runner
// ends: a typed error, bytes that are not UTF-8, an unwritable result, exhausted memory, or a
// plain echo.
class McpServerTest : public ::testing::Test {
 protected:
  // `calls` is declared after `server`, so the runner may touch it only once the whole fixture is
  // built, not while the server is being constructed.
  Server server{[this](const std::string& tool, const Json& args) {
    // Recorded before the markers are looked at, so a call that goes on to throw is counted too.
    calls.push_back(tool + " " + args.dump());
    if (args.contains("fail")) throw vk::KeyMissing("anchor");
    if (args.contains("garbled")) throw vk::HttpStatusError(503, "", "", "the service answered 503 Down \xff\xfe");
    if (args.contains("unwritable")) return Json{{"text", "\xff"}};  // a result the JSON writer refuses
    if (args.contains("huge")) throw std::bad_alloc();
    return Json{{"echo", args}};
  }};
  std::vector<std::string> calls;

  Json reply(const Json& message) {
    // An empty optional means the server stays silent. Throwing turns that into a test failure
    // instead of a dereference of nothing.
    auto line = server.handle(message.dump());
    if (!line) throw std::runtime_error("no reply");
    // Messages are framed one to a line, so a raw newline inside a reply would split it in two for
    // the host.
    EXPECT_EQ(line->find('\n'), std::string::npos);
    return Json::parse(*line);
  }
  Json request(const std::string& method, Json params = Json::object(), Json id = 1) {
    return reply(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
  }
};

TEST_F(McpServerTest, InitializeNegotiatesTheRevision) {
  Json r = request("initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}});
  EXPECT_EQ(r["id"], 1);
  EXPECT_EQ(r["result"]["protocolVersion"], "2025-06-18");
  // The parentheses stop the macro from taking the commas inside the braces as argument
  // separators.
  EXPECT_EQ(r["result"]["serverInfo"], (Json{{"name", "veldmoran-mcp"}, {"version", "0.1.0"}}));
  EXPECT_TRUE(r["result"]["capabilities"].contains("tools"));
  // A revision the server does not know is answered with the first one it lists, not with an
  // error.
  EXPECT_EQ(request("initialize", {{"protocolVersion", "1999-01-01"}})["result"]["protocolVersion"],
            PROTOCOL_VERSIONS[0]);
}

TEST_F(McpServerTest, ListsTheLiveToolsInMcpShape) {
  Json tools = request("tools/list")["result"]["tools"];
  ASSERT_EQ(tools.size(), 4u);
  std::vector<std::string> names;
  for (const Json& t : tools) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    EXPECT_FALSE(t.contains("input_schema"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"discover", "remember", "recall", "verify"}));
}

// A host that compares tools/list with `veldmoran-tool --list` learns from the instructions
// why five of the nine are missing.
TEST_F(McpServerTest, InstructionsSayOnlyTheLiveToolsAreServed) {
  const std::string instructions = request("initialize")["result"]["instructions"];
  const size_t served = instructions.find("Only the live tools are served: discover, remember, recall, verify.");
  ASSERT_NE(served, std::string::npos) << instructions;
  const size_t not_served = instructions.find("are not served");
  ASSERT_NE(not_served, std::string::npos) << instructions;
  for (const char* other :
       {"list_corpora", "swanson_discovery", "iterative_narrowing", "multimethod_convergence", "get_evidence_event"}) {
    // A name that is absent gives npos, the largest size_t, so the upper bound fails it as well.
    const size_t at = instructions.find(other);
    EXPECT_TRUE(at > served && at < not_served) << other << " in " << instructions;
  }
  EXPECT_NE(instructions.find("veldmoran-tool --list"), std::string::npos);
}

TEST_F(McpServerTest, ToolCallsReturnTextAndErrorsAsToolResults) {
  Json ok = request("tools/call", {{"name", "discover"}, {"arguments", {{"anchor", "é"}}}}, "abc");
  EXPECT_EQ(ok["id"], "abc");
  EXPECT_EQ(ok["result"]["isError"], false);
  EXPECT_EQ(ok["result"]["content"][0]["type"], "text");
  EXPECT_EQ(ok["result"]["content"][0]["text"], R"({"echo": {"anchor": "\u00e9"}})");

  Json failed = request("tools/call", {{"name", "verify"}, {"arguments", {{"fail", true}}}});
  EXPECT_EQ(failed["result"]["isError"], true);
  EXPECT_EQ(failed["result"]["content"][0]["text"], "missing key: anchor");

  Json hidden = request("tools/call", {{"name", "swanson_discovery"}, {"arguments", Json::object()}});
  EXPECT_EQ(hidden["result"]["isError"], true);
  EXPECT_EQ(hidden["result"]["content"][0]["text"], "Unknown tool: swanson_discovery");

  request("tools/call", {{"name", "recall"}});
  // The hidden tool left no entry, so it was refused before the runner. A call without arguments
  // reached it as an empty object.
  EXPECT_EQ(calls, (std::vector<std::string>{R"(discover {"anchor":"é"})", R"(verify {"fail":true})", "recall {}"}));
}

TEST_F(McpServerTest, EveryFailureOfAToolIsAToolErrorAndTheSessionGoesOn) {
  struct Case {
    const char* marker;
    std::string text;
  } cases[] = {
      {"garbled", "the service answered 503 Down \uFFFD\uFFFD"},
      {"huge", "out of memory while running verify"},
  };
  for (const auto& c : cases) {
    Json r = request("tools/call", {{"name", "verify"}, {"arguments", {{c.marker, true}}}});
    EXPECT_EQ(r["result"]["isError"], true) << c.marker;
    EXPECT_EQ(r["result"]["content"][0]["text"], c.text) << c.marker;
  }
  // Here the runner returns normally and the failure comes only when its result is written out.
  // The reply must still carry id 7, or the host could not match it to its request.
  Json unwritable = request("tools/call", {{"name", "verify"}, {"arguments", {{"unwritable", true}}}}, 7);
  EXPECT_EQ(unwritable["id"], 7);
  EXPECT_EQ(unwritable["result"]["isError"], true);
  EXPECT_NE(unwritable["result"]["content"][0]["text"].get<std::string>().find("cannot write JSON"), std::string::npos);
  EXPECT_EQ(request("ping")["result"], Json::object()) << "the session goes on";
}

TEST_F(McpServerTest, ProtocolErrorsAndSilentMessages) {
  EXPECT_EQ(Json::parse(*server.handle("{not json"))["error"]["code"], -32700);
  // This parses as JSON but is no request object, hence a different code from the line above.
  EXPECT_EQ(Json::parse(*server.handle("[1, 2]"))["error"]["code"], -32600);
  EXPECT_EQ(request("no/such/method")["error"]["code"], -32601);
  // A call that names no tool is a protocol error, while an unknown name, as tested above, is a
  // tool result with isError set.
  EXPECT_EQ(request("tools/call", {{"arguments", Json::object()}})["error"]["code"], -32602);
  EXPECT_EQ(request("ping")["result"], Json::object());
  // Without an id this is a notification, which JSON-RPC forbids answering. The next message has
  // an id but carries a result, so it is a response and gets no reply either.
  EXPECT_FALSE(server.handle(R"({"jsonrpc": "2.0", "method": "notifications/initialized"})"));
  EXPECT_FALSE(server.handle(R"({"jsonrpc": "2.0", "id": 9, "result": {}})"));
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace vk::mcp
