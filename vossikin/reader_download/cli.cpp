/*
 * Runs the command line of the reader model's installer: it answers help and version, reports on
 * or verifies the installed file, or downloads it if it is missing. run_cli takes its streams and
 * the expected size and digest as arguments, so it can run in process against a small file. Errors
 * thrown by the work below it become one message on err and status 1.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "vk/environment.h"
#include "vk/reader_download/download.h"
#include "vk/version.h"

namespace vk::reader_download {

namespace {

bool has_word(const std::vector<std::string>& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

// 100 × done ÷ total with one decimal, five characters wide.
std::string percent(int64_t done, int64_t total) {
  char text[32];
  // A total of zero shows as 0.0 instead of dividing by it; 1 of 3 gives 33.3 after one space.
  std::snprintf(text, sizeof text, "%5.1f",
                total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 0.0);
  return text;
}

constexpr const char* USAGE =
    "Usage: vossikin-reader [--check | --verify]\n"
    "Fetches the reader model into ~/.veldmoran/models (resuming an interrupted download,\n"
    "checking its size and SHA-256 digest before the file is put in place), or checks it.\n"
    "A download needs VELDMORAN_API_KEY, or VELDMORAN_READER_URL naming the model file.\n"
    "\n"
    "Options:\n"
    "  --check        say whether the model file is in place (by its size) and where\n"
    "  --verify       check the model file's SHA-256 digest\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the version and exit\n";

}  // namespace

// Options are looked for in a fixed order, whatever their order in args: help, version, --check,
// --verify; other words are ignored. Returns 0 for success, 1 for a failure or mismatch, 2 when
// neither a key nor a URL is set.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, int64_t expected_bytes,
            std::string_view expected_sha256) {
  // Help and version come before everything else: neither may start a download.
  if (has_word(args, "--help") || has_word(args, "-h")) {
    out << USAGE;
    return 0;
  }
  if (has_word(args, "--version")) {
    out << vk::version_line("vossikin-reader") << "\n";
    return 0;
  }
  try {
    const std::string path = model_path().string();
    if (has_word(args, "--check")) {
      // The status is 0 in both cases, so a script has to read the text to tell them apart.
      out << "installed: " << (is_installed(expected_bytes) ? "True" : "False") << "  (" << path << ")\n";
      return 0;
    }
    if (has_word(args, "--verify")) {
      std::error_code ec;
      if (!stdfs::is_regular_file(model_path(), ec)) {
        out << "not installed\n";
        return 1;
      }
      bool ok = verify_installed(
          [&](int64_t done, int64_t total) { out << "\rverifying " << percent(done, total) << "%" << std::flush; },
          expected_sha256);
      out << "\nsha256 " << (ok ? "OK" : "MISMATCH") << "\n";
      return ok ? 0 : 1;
    }
    if (is_installed(expected_bytes)) {
      out << "reader already installed: " << path << "\n";
      return 0;
    }
    const std::optional<std::string> api_key = vk::env::non_empty(vk::env::API_KEY);
    // Either setting is enough to go on; this comes after the installed test, so a model in place
    // needs neither.
    if (!api_key && model_url().empty()) {
      out << "Set VELDMORAN_API_KEY to your API key, or VELDMORAN_READER_URL to a direct or self-hosted\n"
             "URL of the model file, and run vossikin-reader again.\n";
      return 2;
    }
    out << "downloading the Veldmoran Kestrabel reader (" << human(static_cast<double>(expected_bytes))
        << ") — one time, reused by every pack\n";
    out << "  to   " << path << "\n" << std::flush;
    // Progress lines begin with \r and have no line end, so an error after one must first move to
    // a new line.
    bool progress_shown = false;
    try {
      stdfs::path done_path = download(
          std::nullopt, api_key, std::nullopt,
          [&](int64_t done, int64_t total) {
            progress_shown = true;
            out << "\r  " << percent(done, total) << "%  " << human(static_cast<double>(done)) << " / "
                << human(static_cast<double>(total)) << std::flush;
          },
          CHUNK_BYTES, expected_bytes, expected_sha256);
      out << "\nreader ready: " << done_path.string() << "\n";
      return 0;
    } catch (const std::exception& e) {
      // Flushed before err is written, so that the message follows the progress when both streams
      // share a terminal.
      out << std::flush;
      err << (progress_shown ? "\n" : "") << e.what() << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    err << e.what() << "\n";
    return 1;
  }
}

}  // namespace vk::reader_download
