// veldmoran-mcp: the live service tools (not the whole catalogue) as a Model Context
// Protocol server on standard input and output. Settings come from the VELDMORAN_*
// environment variables.
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "vk/mcp/server.h"
#include "vk/tools/client.h"
#include "vk/version.h"

namespace {

// The words of `text` in lines of at most `width` characters (a longer word stands alone).
std::string wrapped(const std::string& text, size_t width) {
  std::string out, line;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    if (!line.empty() && line.size() + 1 + word.size() > width) out += std::exchange(line, "") + "\n";
    line += (line.empty() ? "" : " ") + word;
  }
  return line.empty() ? out : out + line + "\n";
}

std::string usage() {
  return "Usage: veldmoran-mcp [--help | --version]\n"
         "Serves the orvane tools to an MCP host over standard input and output.\n" +
         wrapped(vk::mcp::served_tools_note(), 80) +
         "Configure it with VELDMORAN_API_KEY, VELDMORAN_BASE_URL, VELDMORAN_TIMEOUT and\n"
         "VELDMORAN_MEMORY_PASSPHRASE.\n"
         "\n"
         "Options:\n"
         "  -h, --help     print this help and exit\n"
         "  --version      print the version and exit\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (vk::answer_help_or_version(argc, argv, "veldmoran-mcp", usage())) return 0;
  if (argc > 1) {
    std::cerr << "veldmoran-mcp: unexpected argument '" << argv[1] << "'\n" << usage();
    return 2;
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
    std::optional<std::string> reply;
    try {
      reply = server.handle(line);
    } catch (const std::exception& e) {
      // The server answers every failure itself; this is the last guard of the session.
      std::cerr << "veldmoran-mcp: a message could not be answered: " << e.what() << "\n";
      continue;
    }
    if (reply) {
      std::cout << *reply << '\n';
      std::cout.flush();
    }
  }
  return 0;
}
