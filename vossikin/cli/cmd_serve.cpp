// `vossikin serve PACK_OR_FOLDER...`: the packs opened once and served over HTTP (the
// JSON API, the OpenAI-compatible endpoint and the web page) until SIGINT or SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>

#include "cli_support.h"
#include "vk/cli/commands.h"
#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/llm/load_reader.h"
#include "vk/serve/api.h"

namespace vk::cli {

namespace {

// The defaults stand when an option is absent. threads = 0 means "not given": the range check on
// --threads starts at 1, so a user cannot type that value.
struct ServeArgs {
  std::vector<std::string> packs;
  std::string listen = "127.0.0.1:8470";
  std::string token_file;
  unsigned threads = 0;
  double time_limit_seconds = 10;
  unsigned max_figure_mib = 64;
  unsigned max_connections_per_client = 128;
  std::string gguf;
  std::string http_base;
};

// The token: the file's text without surrounding white space; at least 16 characters.
std::string read_token(const std::string& file) {
  std::string text;
  try {
    text = vk::fs::read_file(file);
  } catch (const vk::Error& e) {
    throw CLI::ValidationError("--token-file", e.what());
  }
  // Both searches give npos for a file that is empty or all white space; the token is then empty
  // and fails the length check. For "  abc\n" begin is 2 and end is 4, so substr(2, 3) yields
  // "abc".
  const size_t begin = text.find_first_not_of(" \t\r\n");
  const size_t end = text.find_last_not_of(" \t\r\n");
  std::string token = begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
  if (token.size() < 16)
    throw CLI::ValidationError(
        "--token-file", file + " must hold a token of at least 16 characters (e.g. from `openssl rand -hex 24`)");
  // The ends are already trimmed, so a line break found here lies inside the text. Spaces or tabs
  // inside the token are let through.
  if (token.find_first_of("\r\n") != std::string::npos)
    throw CLI::ValidationError("--token-file", file + " must hold one line: the token");
  return token;
}

// Runs the server from start to stop. Arguments are checked before any pack is opened, and their
// faults are thrown as CLI::ValidationError so that they count as usage errors. The objects are
// then built in order of dependence: packs, answers, api, server. Destruction runs in reverse, so
// the server goes before the api its handler refers to.
void serve(const ServeArgs& args) {
  // CLI11's range check lets NaN through (no comparison holds for it).
  if (!(args.time_limit_seconds >= 0.001 && args.time_limit_seconds <= 3600))
    throw CLI::ValidationError("--time-limit", "the time limit must be 0.001 to 3600 seconds");
  auto [host, port] = [&] {
    try {
      return vk::serve::parse_listen_address(args.listen);
    } catch (const vk::InvalidArgument& e) {
      throw CLI::ValidationError("--listen", e.what());
    }
  }();
  std::optional<std::string> token;
  if (!args.token_file.empty()) token = read_token(args.token_file);
  if (!token && !vk::serve::is_loopback_address(host))
    throw CLI::ValidationError("--token-file", "listening on " + host +
                                                   " (not this machine's loopback) needs --token-file FILE: "
                                                   "requests then carry \"Authorization: Bearer TOKEN\"");

  // The first SIGINT or SIGTERM stops the server below (a second one ends it at once).
  vk::fs::take_ending_signals();
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::filesystem::path> given(args.packs.begin(), args.packs.end());
  vk::serve::OpenedRealms packs(given);
  // The reader as `vossikin ask` chooses it: a server named on the command line first.
  vk::llm::ReaderChoice choice;
  // An empty string means the option was not given; the field then stays unset and the reader's
  // own search decides.
  if (!args.gguf.empty()) choice.gguf = args.gguf;
  if (!args.http_base.empty()) choice.server = args.http_base;
  choice.server_first = choice.server.has_value();
  // The lambda copies `choice` and loads a reader only when it is called, so creating the answers
  // does not load a model here.
  vk::serve::Answers answers(packs, [choice] { return vk::llm::load_chosen_reader(choice); });
  vk::serve::ApiLimits limits;
  // Adding 0.5 before the cast rounds to the nearest millisecond: 2.5 seconds gives 2500, and the
  // smallest limit, 0.001, gives 1.5, cut to 1, so the limit cannot become zero.
  limits.time_limit = std::chrono::milliseconds(static_cast<long long>(args.time_limit_seconds * 1000 + 0.5));
  // Widened to 64 bits before the shift from MiB to bytes: 64 becomes 67,108,864.
  limits.max_figure_bytes = uint64_t{args.max_figure_mib} << 20;
  vk::serve::Api api(packs, answers, limits);

  vk::serve::ServerOptions options;
  options.host = host;
  options.port = port;
  options.token = token;
  options.threads = args.threads;
  options.max_connections_per_client = args.max_connections_per_client;
  vk::serve::HttpServer server(options, [&api](const vk::serve::Request& r) { return api.handle(r); });
  // Printed after the server is constructed, and with endl rather than a newline, so that a
  // program reading this through a pipe gets the line at once instead of when the buffer fills.
  std::cout << server.url() << std::endl;

  // Blocks this thread for the whole time of serving; stop() then runs while the api, answers and
  // packs still exist.
  vk::fs::wait_for_ending_signal();
  server.stop();
}

}  // namespace

void add_serve_command(CLI::App& app) {
  auto args = std::make_shared<ServeArgs>();
  CLI::App* cmd = app.add_subcommand(
      "serve", "serve packs over HTTP: a web page, a JSON API and an OpenAI-compatible chat endpoint");
  cmd->add_option("PACK_OR_FOLDER", args->packs, "pack files (.vkn), or folders whose .vkn files are served")
      ->required();
  cmd->add_option("--listen", args->listen, "address and port to listen on (port 0 picks a free one)")
      ->capture_default_str();
  cmd->add_option("--token-file", args->token_file,
                  "file holding the token that requests must send as \"Authorization: Bearer TOKEN\" "
                  "(needed to listen beyond loopback)");
  cmd->add_option("--threads", args->threads, "request threads (default: one per core, 2 to 16)")
      ->check(CLI::Range(1u, 256u));
  cmd->add_option("--time-limit", args->time_limit_seconds,
                  "seconds a search, a recall or a figure may take before the client gets 503 instead")
      ->check(CLI::Range(0.001, 3600.0))
      ->capture_default_str();
  cmd->add_option("--max-figure-mib", args->max_figure_mib,
                  "largest decoded figure sent, in MiB; a larger one is refused with 422")
      ->check(CLI::Range(1u, 64u))
      ->capture_default_str();
  cmd->add_option(
         "--max-connections-per-client", args->max_connections_per_client,
         "connections one client address may hold (loopback, e.g. a reverse proxy here, is exempt; 0: no bound)")
      ->check(CLI::Range(0u, 100000u))
      ->capture_default_str();
  cmd->add_option("--gguf", args->gguf, "the reader model file (default: found in the usual places)");
  cmd->add_option("--http-base", args->http_base,
                  "base URL of a local OpenAI-compatible model server (default: LM Studio's)");
  cmd->footer(
      "The first line on standard output is the URL served. SIGINT or SIGTERM stops the server: "
      "requests in flight finish first; a second one ends it at once.");
  cmd->callback([args] { serve(*args); });
}

}  // namespace vk::cli
