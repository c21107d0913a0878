// veldmoran-tool TOOL [JSON_ARGS]: one tool call against the hosted service, its reply
// printed as one JSON value. `veldmoran-tool --list` prints the catalogue.
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "vk/json.h"
#include "vk/tools/catalogue.h"
#include "vk/tools/client.h"
#include "vk/tools/settings.h"
#include "vk/version.h"

int main(int argc, char** argv) {
  CLI::App app{
      "Calls one tool of the orvane service catalogue and prints its reply as JSON.\n"
      "Settings come from VELDMORAN_BASE_URL, VELDMORAN_API_KEY, VELDMORAN_TIMEOUT and\n"
      "VELDMORAN_MEMORY_PASSPHRASE.",
      "veldmoran-tool"};
  std::string tool_name;
  // The default lets a tool that needs no arguments be called by its name alone.
  std::string json_args = "{}";
  bool list = false;
  app.add_flag("--list", list, "Print the tool catalogue (names, descriptions, input schemas) and exit");
  app.add_option("tool", tool_name, "Tool name, e.g. discover, remember, recall, verify");
  app.add_option("args", json_args, "The tool's arguments as one JSON object (default {})");
  app.set_version_flag("--version", vk::version_line("veldmoran-tool"));
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // CLI11 reports --help and --version as exceptions derived from ParseError, so they are caught
    // ahead of it; otherwise asking for help would end with status 2.
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Called for the message it prints; its own exit code is dropped in favour of 2.
    app.exit(e);
    return 2;  // a usage error, as for every tool
  }

  try {
    // Answered before a client exists, so the catalogue can be printed with no settings at all.
    if (list) {
      std::cout << vk::json::dump_indented(vk::tools::TOOL_SCHEMAS_ANTHROPIC) << "\n";
      return 0;
    }
    if (tool_name.empty()) {
      std::cerr << "veldmoran-tool: name a tool (see --list), or pass --help\n";
      return 2;  // a missing argument is a usage error
    }
    // Arguments are checked before the client is made, so malformed JSON is reported without
    // reading the settings. Its exception ends in the handler below with status 1.
    vk::json::Json args = vk::json::parse_strict(json_args);
    if (!args.is_object()) {
      std::cerr << "veldmoran-tool: the arguments must be one JSON object, such as {\"anchor\": \"sepsis\"}\n";
      return 1;
    }
    // The settings are read here, so a time-out that is not a number also ends with status 1.
    vk::tools::VeldmoranToolClient client;
    std::cout << vk::json::dump(client.dispatch(tool_name, args)) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "veldmoran-tool: " << e.what() << "\n";
    return 1;
  }
}
