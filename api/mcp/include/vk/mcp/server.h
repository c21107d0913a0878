// A Model Context Protocol server over newline-delimited JSON-RPC 2.0, offering the live
// tools of the service catalogue. Transport-free: one message in, at most one out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vk/json.h"

namespace vk::mcp {

// Runs one tool call; returns the tool's result or throws with a message for the agent.
using ToolRunner = std::function<vk::json::Json(const std::string& tool, const vk::json::Json& args)>;

inline constexpr std::string_view SERVER_NAME = "veldmoran-mcp";

class Server {
 public:
  explicit Server(ToolRunner run_tool);

  // Handles one message (one line of input). Returns the reply line without its line
  // feed, or nothing for notifications and for replies the client sent us.
  std::optional<std::string> handle(std::string_view line);

 private:
  vk::json::Json dispatch(const std::string& method, const vk::json::Json& params);
  vk::json::Json call_tool(const vk::json::Json& params);

  ToolRunner run_tool_;
};

// What the server offers, for its --help and initialize's instructions: the live tools by
// name, and the catalogue's other tools (which `veldmoran-tool --list` also shows) named
// as not served, since the hosted service does not answer them today.
std::string served_tools_note();

// The protocol revisions this server speaks, newest first.
extern const char* const PROTOCOL_VERSIONS[4];

}  // namespace vk::mcp
