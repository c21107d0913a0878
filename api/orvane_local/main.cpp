// orvane-local: runs the local stand-in of the hosted knowledge service until stopped.
#include <CLI/CLI.hpp>

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>

#include "vk/command_line.h"
#include "vk/errors.h"
#include "vk/fs.h"
#include "vk/orvane_local/server.h"
#include "vk/version.h"

namespace {

// Loads one key file: getline takes off the newline, and the inner loop then strips trailing
// carriage returns and spaces, so a file with Windows line endings gives the same keys. "abc \r"
// becomes "abc". Leading spaces are kept as part of the key.
std::vector<std::string> keys_from_file(const std::string& path) {
  std::vector<std::string> keys;
  std::ifstream in(path);
  if (!in) throw vk::FileError(path + ": cannot be read");
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // Blank lines are dropped, and so are lines whose first character is #. A # further along
    // belongs to the key.
    if (!line.empty() && line[0] != '#') keys.push_back(line);
  }
  return keys;
}

}  // namespace

// Exit status: 0 after a stop signal, 2 when no key was given, 1 when an exception ends the run,
// or the status the command line parser hands back.
int main(int argc, char** argv) {
  CLI::App app{
      "orvane-local: a local stand-in for the hosted knowledge service.\n\n"
      "It answers the requests the client library, Online mode and the reader download\n"
      "send, on 127.0.0.1 unless told otherwise. Point the system at it with\n"
      "  VELDMORAN_BASE_URL=http://127.0.0.1:PORT  and  VELDMORAN_API_KEY=one of the keys.\n"
      "The first line it prints is the port it listens on. It logs nothing else; Ctrl-C\n"
      "(or SIGTERM) stops it. Memory and evidence live in memory and end with it.\n\n"
      "Example:\n"
      "  orvane-local --port 8765 --key-file keys.txt --space pubmed --serve-reader-file model.gguf",
      "orvane-local"};
  app.set_version_flag("--version", vk::version_line("orvane-local"));
  vk::orvane_local::Config config;
  std::vector<std::string> key_files;
  std::string reader_file;
  app.add_option("--host", config.host, "address to listen on")->capture_default_str();
  app.add_option("--port", config.port, "port to listen on; 0 picks a free one")->capture_default_str();
  app.add_option("--key", config.keys,
                 "an API key to accept (repeatable). Keys on a command line are visible to other "
                 "local users; prefer --key-file");
  app.add_option("--key-file", key_files, "a file of API keys to accept, one a line (repeatable)")
      ->check(CLI::ExistingFile);
  app.add_option("--space", config.spaces, "a corpus space name for /v1/spaces and the synthesis tools (repeatable)");
  app.add_option("--serve-reader-file", reader_file,
                 "a file that /v1/ask?action=reader_url hands out as a signed, expiring URL")
      ->check(CLI::ExistingFile);
  app.add_option("--reader-url", config.reader_url, "a URL that /v1/ask?action=reader_url hands out as is");
  app.add_option("--url-lifetime", config.signed_url_seconds, "seconds a signed file URL stays valid")
      ->capture_default_str();
  app.add_option("--memory-quota", config.memory_max_bytes, "bytes of memory each key may store")
      ->capture_default_str();
  app.add_option("--recall-context", config.recall_context_tokens,
                 "tokens of context returned each side of a recalled match")
      ->capture_default_str();
  if (const std::optional<int> status = vk::parse_command_line(app, argc, argv)) return *status;

  try {
    // Keys from files are added after those given with --key, so both sources end up in the one
    // list that the server checks requests against.
    for (const auto& f : key_files)
      for (auto& k : keys_from_file(f)) config.keys.push_back(std::move(k));
    if (config.keys.empty()) {
      std::cerr << "orvane-local: no API key given; every request would be refused. "
                   "Pass --key K or --key-file FILE.\n";
      return 2;
    }
    // The optional stays unset without --serve-reader-file, and the server tests it to decide
    // whether it has a file to hand out. The absolute path no longer depends on the working
    // directory.
    if (!reader_file.empty()) config.reader_file = std::filesystem::absolute(reader_file);

    // Block the stop signals in every thread; the main thread waits for them below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // This has to come before the server is built: threads inherit the mask of the thread that
    // creates them. With a thread left unblocked, the signal could be delivered there and end the
    // process before server.stop() runs.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // config is moved from here on, so the port and address below are asked of the server. With
    // --port 0 only the server knows the port that was picked.
    vk::orvane_local::Server server(std::move(config));
    server.start();
    // Standard output carries just the port, and endl flushes it at once, so a program reading
    // through a pipe or file can connect without waiting for exit. The message for people goes to
    // standard error.
    std::cout << server.port() << std::endl;
    std::cerr << "orvane-local: serving " << server.base_url() << " (Ctrl-C stops)" << std::endl;
    int sig = 0;
    // A signal that arrived since the mask was set is still pending, so sigwait returns at once
    // and the stop is not lost.
    sigwait(&stop_signals, &sig);
    server.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "orvane-local: " << e.what() << "\n";
    return 1;
  }
}
