// veldmoran-mcp: the live service tools as a Model Context Protocol server on standard
// input and output. Settings come from the VELDMORAN_* environment variables.
#include <iostream>
#include <memory>
#include <string>

#include "vk/mcp/server.h"
#include "vk/tools/client.h"
#include "vk/version.h"

namespace {

constexpr const char* USAGE =
    "Usage: veldmoran-mcp [--help | --version]\n"
    "Serves the orvane tools (discover, remember, recall, verify) to an MCP host over\n"
    "standard input and output. Configure it with VELDMORAN_API_KEY, VELDMORAN_BASE_URL,\n"
    "VELDMORAN_TIMEOUT and VELDMORAN_MEMORY_PASSPHRASE.\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string arg = argv[1];
    if (arg == "--help" || arg == "-h") {
      std::cout << USAGE;
      return 0;
    }
    if (arg == "--version") {
      std::cout << vk::version_line("veldmoran-mcp") << "\n";
      return 0;
    }
    std::cerr << "veldmoran-mcp: unexpected argument '" << arg << "'\n" << USAGE;
    return 1;
  }
  std::ios::sync_with_stdio(false);

  // One client for the whole session, made at the first call: its memory dialect (one
  // costly key derivation) is then reused, and a bad setting becomes a tool error.
  std::unique_ptr<vk::tools::VeldmoranToolClient> client;
  vk::mcp::Server server([&client](const std::string& tool, const vk::json::Json& args) {
    if (!client) client = std::make_unique<vk::tools::VeldmoranToolClient>();
    return client->dispatch(tool, args);
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    if (auto reply = server.handle(line)) {
      std::cout << *reply << '\n';
      std::cout.flush();
    }
  }
  return 0;
}
