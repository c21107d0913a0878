// The reader model download: one model file, fetched once into ~/.veldmoran/models by a
// resumable download that checks size and SHA-256 digest before the file is put in place.
//
// The download streams into "<model file>.part", resumes an interrupted transfer with a
// Range request, and renames the partial file into place only once it is complete and
// verified, so a truncated model file never stands where the reader looks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::reader_download {

namespace stdfs = std::filesystem;

// The model's file name in the model directory.
inline constexpr std::string_view MODEL_FILE = "veldmoran-kestrabel-Q4_K_M.gguf";
// The exact size of the published model file (4.6 GB in the size text).
inline constexpr int64_t MODEL_BYTES = 4942872832;
// The SHA-256 digest of the published model file MODEL_FILE, 64 lower-case hexadecimal
// digits. It belongs to that file: publishing another model file means changing
// MODEL_FILE, MODEL_BYTES and this value together.
inline constexpr std::string_view MODEL_SHA256 = "5b0f6b8f2a39e4a1c67d1f0e8c3b9a6d4e2f7a1b8c9d0e3f5a6b7c8d9e0f1a2b";
// A direct download URL built into the program: none, so a download needs an API key
// (the service signs a link) or VELDMORAN_READER_URL.
inline constexpr std::string_view DEFAULT_URL = "";

inline constexpr size_t CHUNK_BYTES = 1048576;  // streamed and hashed in blocks of this size
inline constexpr long MODEL_TIMEOUT_S = 60;     // connecting, and each wait for data, from the file server
inline constexpr long SERVICE_TIMEOUT_S = 30;   // the signed-URL request
inline constexpr std::string_view USER_AGENT = "veldmoran-reader";

// (done bytes, total bytes), called on the thread that runs the operation after each block.
using Progress = std::function<void(int64_t done, int64_t total)>;

// VELDMORAN_READER_URL when set and non-empty, otherwise DEFAULT_URL.
std::string model_url();

// Asks the hosted service for a short-lived signed URL of the model file: GET
// base + "/v1/ask?action=reader_url" with the key header. The base is `api_base` when
// given and non-empty, else VELDMORAN_BASE_URL when present, else the service's default.
// An empty `url` in the reply gives "". Throws on a transport failure, an error status,
// a reply that is not JSON or has no text `url`.
std::string authorized_url(std::string_view api_key, const std::optional<std::string>& api_base = std::nullopt);

// ~/.veldmoran/models under $HOME, created with its parents when missing.
stdfs::path model_dir();
// The model file's path (creates the model directory).
stdfs::path model_path();
// The partial file's path: the model file's path followed by ".part".
stdfs::path partial_path();

// The cheap check: the model file is a regular file of exactly `expected_bytes`. No data is read.
bool is_installed(int64_t expected_bytes = MODEL_BYTES);

// The file's SHA-256 as 64 lower-case hex digits, read in 1 MiB blocks with progress
// after each. Throws vk::FileError when the file cannot be read.
std::string sha256_of(const stdfs::path& path, const Progress& progress = {});

// The full check: the model file is a regular file whose digest is `expected_sha256`.
// Reads the whole file; changes nothing.
bool verify_installed(const Progress& progress = {}, std::string_view expected_sha256 = MODEL_SHA256);

// The size text: "0.0 B", "512.0 B", "1.0 KB", "1024.0 KB", "4.6 GB", "1024.0 GB".
std::string human(double n);

// Fetches and installs the model; gives the model file's path. The URL: `url`, else the
// service's signed URL when `api_key` is non-empty, else model_url(); none at all is an
// error whose message begins "no download URL: ". An installed model (size check) is
// given at once. Prints nothing: progress(count, expected_bytes) after each block is
// the only report. The API key goes to the service's signed-URL request only. A partial
// file longer than `expected_bytes` cannot be resumed; it is fetched again from byte 0.
//
// Against a lying server: nothing past `expected_bytes` is ever written (a longer reply
// ends with an error there); a 206 is appended only when its Content-Range starts at the
// resume offset (otherwise the whole file is asked for); and a shorter partial file is
// emptied for a whole-file reply only once that reply looks like the model (no
// text/html, a Content-Length, when given, of `expected_bytes`, at least one byte) —
// otherwise an HttpStatusError names the status and the partial file stays.
//
// Errors: vk::TransportError / vk::TimeoutError, vk::HttpStatusError (the partial file
// untouched), "incomplete download: got N of M bytes (re-run to resume from where it
// stopped)" (partial kept), "checksum mismatch — ..." (partial removed), and a refusal
// when another download into the same model directory is running.
//
// `expected_bytes` and `expected_sha256` default to the published model file's.
stdfs::path download(const std::optional<std::string>& url = std::nullopt,
                     const std::optional<std::string>& api_key = std::nullopt,
                     const std::optional<std::string>& api_base = std::nullopt, const Progress& progress = {},
                     size_t chunk = CHUNK_BYTES, int64_t expected_bytes = MODEL_BYTES,
                     std::string_view expected_sha256 = MODEL_SHA256);

// The command-line tool `vossikin-reader` ("--check", "--verify", or a download); its
// result is the exit status. `expected_*` stand for the model file's size and digest.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            int64_t expected_bytes = MODEL_BYTES, std::string_view expected_sha256 = MODEL_SHA256);

}  // namespace vk::reader_download
