/*
 * Answers JSON-RPC messages one line at a time: handle parses and checks the envelope, dispatch
 * picks the method, and call_tool runs a tool through the runner given at construction. Failures
 * go two ways: an RpcError becomes a JSON-RPC error, while a failing tool or anything unexpected
 * becomes a normal result marked isError, which the agent can read. An object without an id never
 * gets a reply. The runner is the only state, so a call made before initialize is answered like
 * any other.
 */
#include "vk/mcp/server.h"

#include <stdexcept>

#include "vk/text.h"
#include "vk/tools/catalogue.h"
#include "vk/tools/settings.h"

namespace vk::mcp {

using vk::json::Json;

// negotiated_version falls back to the first entry, so a new revision belongs at the front; the
// size is repeated in the header.
const char* const PROTOCOL_VERSIONS[4] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

namespace {

// JSON-RPC 2.0 error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// Thrown for a request that is itself wrong. handle must catch it before std::exception, its base,
// or the code would be lost and the client would see a tool error.
struct RpcError : std::runtime_error {
  RpcError(int c, const std::string& message) : std::runtime_error(message), code(c) {}
  int code;
};

// `id` is null when the line could not be read far enough to know it.
std::string error_reply(const Json& id, int code, const std::string& message) {
  return vk::json::dump(
      Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", vk::text::repair_utf8(message)}}}});
}

// A listed version is echoed, so "2025-03-26" gives "2025-03-26"; one that is unlisted, missing or
// not text gives "2025-11-25".
Json negotiated_version(const Json& params) {
  if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
    for (const char* v : PROTOCOL_VERSIONS) {
      if (params["protocolVersion"] == v) return v;
    }
  }
  return PROTOCOL_VERSIONS[0];
}

// The catalogue's live tools in MCP's shape: name, description, inputSchema.
Json tool_list() {
  Json tools = Json::array();
  for (const Json& entry : vk::tools::ORVANE_TOOL_SCHEMAS) {
    tools.push_back(
        Json{{"name", entry["name"]}, {"description", entry["description"]}, {"inputSchema", entry["input_schema"]}});
  }
  return tools;
}

// Error texts carry outside bytes (a reason phrase, a server's message): made valid
// UTF-8 here, as the JSON writer takes nothing else.
Json text_result(const std::string& text, bool is_error) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", vk::text::repair_utf8(text)}}})},
              {"isError", is_error}};
}

}  // namespace

std::string served_tools_note() {
  std::string live, other;
  for (const Json& entry : vk::tools::TOOL_SCHEMAS_ANTHROPIC) {
    const std::string name = entry["name"];
    // The same set decides in call_tool what may run, so this note and the server's behaviour
    // cannot drift apart.
    std::string& list = vk::tools::LIVE_TOOL_NAMES.count(name) ? live : other;
    list += (list.empty() ? "" : ", ") + name;
  }
  std::string note = "Only the live tools are served: " + live + ".";
  if (!other.empty()) {
    note += " The catalogue's other tools (" + other +
            ", listed by `veldmoran-tool --list`) are not served, as the hosted service does not answer them.";
  }
  return note;
}

Server::Server(ToolRunner run_tool) : run_tool_(std::move(run_tool)) {}

std::optional<std::string> Server::handle(std::string_view line) {
  Json message;
  try {
    message = vk::json::parse_strict(line);
  } catch (const std::exception& e) {
    return error_reply(nullptr, kParseError, std::string("Parse error: ") + e.what());
  }
  if (!message.is_object()) return error_reply(nullptr, kInvalidRequest, "Invalid Request: expected one JSON object");

  // Presence counts, not the value: a message with "id": null is still answered, with null echoed.
  const bool has_id = message.contains("id");
  const Json id = has_id ? message["id"] : Json(nullptr);
  // Must come before the check below: a reply has an id but no method, and would be answered with
  // Invalid Request.
  if (!message.contains("method")) return std::nullopt;  // a reply to us; we send no requests
  // These lines run outside the try below, so `method` has to be known as text before it is
  // converted.
  if (!message["method"].is_string() || message.value("jsonrpc", Json()) != "2.0") {
    return has_id ? std::optional(error_reply(id, kInvalidRequest, "Invalid Request")) : std::nullopt;
  }
  const std::string method = message["method"];
  const Json params = message.value("params", Json::object());
  // Stops ahead of dispatch, so a tools/call without an id runs no tool.
  if (!has_id) return std::nullopt;  // notifications (initialized, cancelled, ...) need no reply

  try {
    return vk::json::dump(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", dispatch(method, params)}});
  } catch (const RpcError& e) {
    return error_reply(id, e.code, e.what());
  } catch (const std::exception& e) {
    // Whatever else fails (a result the writer refuses, memory) ends this call, never
    // the session: the host gets it as a tool error.
    return vk::json::dump(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", text_result(e.what(), true)}});
  }
}

Json Server::dispatch(const std::string& method, const Json& params) {
  if (method == "initialize") {
    return Json{{"protocolVersion", negotiated_version(params)},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", {{"name", SERVER_NAME}, {"version", vk::tools::VERSION}}},
                {"instructions",
                 "Tools of the orvane knowledge service: discover and verify query its research space; "
                 "remember and recall keep a private memory encrypted on this machine. " +
                     served_tools_note()}};
  }
  if (method == "ping") return Json::object();
  if (method == "tools/list") return Json{{"tools", tool_list()}};
  if (method == "tools/call") return call_tool(params);
  throw RpcError(kMethodNotFound, "Method not found: " + method);
}

Json Server::call_tool(const Json& params) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    throw RpcError(kInvalidParams, "tools/call needs a tool name");
  }
  const std::string name = params["name"];
  Json args = params.value("arguments", Json::object());
  // The default above only covers a missing key. An explicit null needs this step, so that the
  // runner gets {} in both cases.
  if (args.is_null()) args = Json::object();
  // A catalogue tool that is not live is refused like an invented name, before the runner is
  // reached.
  if (!vk::tools::LIVE_TOOL_NAMES.count(name)) return text_result("Unknown tool: " + name, true);
  try {
    // The tool's JSON travels as text inside the result. Writing it within the try makes a value
    // the writer refuses a failure of this tool.
    return text_result(vk::json::dump(run_tool_(name, args)), false);
  } catch (const std::bad_alloc&) {
    // Names the tool, which the exception's own text would not do. This handler has to stand
    // before the one for std::exception, its base.
    return text_result("out of memory while running " + name, true);
  } catch (const std::exception& e) {
    return text_result(e.what(), true);
  }
}

}  // namespace vk::mcp
