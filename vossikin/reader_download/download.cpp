#include <cstdio>

#include "partial_file.h"
#include "trailing_hasher.h"
#include "vk/errors.h"
#include "vk/hosted/service.h"
#include "vk/http.h"
#include "vk/reader_download/download.h"
#include "vk/text.h"

namespace vk::reader_download {

namespace hosted = vk::hosted;

std::string authorized_url(std::string_view api_key, const std::optional<std::string>& api_base) {
  std::string base = hosted::resolve_base_url(api_base);
  // Redirects are never followed here (to_http), so the key reaches this one host only.
  vk::http::Request request = hosted::to_http(hosted::reader_url(), base, api_key, SERVICE_TIMEOUT_S);
  request.headers.emplace_back("User-Agent", std::string(USER_AGENT));
  vk::http::Client client;
  vk::http::Response response = client.send(request);
  vk::json::Json reply = hosted::interpret_reply(request.method, response, api_key);
  const std::string field(hosted::reply::URL);
  if (!reply.is_object() || !reply.contains(field)) {
    throw vk::KeyMissing(field, "the service's reply to the reader download request has no `url`");
  }
  if (!reply[field].is_string())
    throw vk::Error("the service's reply to the reader download request has a `url` that is not text");
  return reply[field].get<std::string>();
}

namespace {

// Writes the body as it arrives and reports progress once per block of `chunk` bytes:
// a piece that crosses a block's end is split there, so each report falls exactly on a
// block boundary (and the last one on the end of the stream). Nothing past `total` is
// written: a reply that goes on beyond the model's size ends with an error there.
class BlockWriter {
 public:
  BlockWriter(PartialFile& file, size_t chunk, const Progress& progress, int64_t total)
      : file_(file), chunk_(chunk), progress_(progress), total_(total) {}

  // Writing starts at `offset`; `hasher` reads the file back behind the writes.
  void begin(int64_t offset, TrailingHasher* hasher) {
    count_ = offset;
    in_block_ = 0;
    hasher_ = hasher;
    hasher_->written_up_to(offset);
  }

  void add(const char* data, size_t n) {
    while (n > 0) {
      if (count_ >= total_) {
        finish();
        throw vk::Error("the download server sent more than the model's " + vk::text::with_commas(total_) +
                        " bytes; the transfer was stopped there (re-run to check what was received)");
      }
      size_t take = std::min({n, chunk_ - in_block_, static_cast<size_t>(total_ - count_)});
      file_.write(data, take);
      data += take;
      n -= take;
      count_ += static_cast<int64_t>(take);
      in_block_ += take;
      hasher_->written_up_to(count_);
      if (in_block_ == chunk_) report();
    }
  }

  // The end of the stream: reports the last, shorter block.
  void finish() {
    if (in_block_ > 0) report();
  }

 private:
  void report() {
    in_block_ = 0;
    if (progress_) progress_(count_, total_);
  }

  PartialFile& file_;
  size_t chunk_;
  const Progress& progress_;
  int64_t total_;
  int64_t count_ = 0;
  size_t in_block_ = 0;
  TrailingHasher* hasher_ = nullptr;
};

// The first byte of "bytes FIRST-LAST/TOTAL", or -1 when the header is absent or malformed.
int64_t content_range_start(const vk::http::Response& head) {
  const std::string* range = head.header("Content-Range");
  if (!range || range->rfind("bytes ", 0) != 0) return -1;
  const std::string digits = range->substr(6, range->find('-') - 6);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 18) return -1;
  return std::stoll(digits);
}

// Why a reply that sends the whole file cannot be the model, or "" when it may be: its
// length, when announced, must be the model's size, and it must not be a web page.
std::string not_the_model(const vk::http::Response& head, int64_t expected_bytes) {
  if (const std::string* type = head.header("Content-Type")) {
    std::string lower;
    for (char c : *type) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower.rfind("text/html", 0) == 0) return "a web page (" + *type + ")";
  }
  if (const std::string* length = head.header("Content-Length")) {
    if (*length != std::to_string(expected_bytes))
      return *length + " bytes instead of the model's " + vk::text::with_commas(expected_bytes);
  }
  return "";
}

// What became of one model request.
enum class Outcome { Streamed, Refused, RangeElsewhere };

constexpr size_t kMaxRefusalBody = 65536;

}  // namespace

stdfs::path download(const std::optional<std::string>& url, const std::optional<std::string>& api_key,
                     const std::optional<std::string>& api_base, const Progress& progress, size_t chunk,
                     int64_t expected_bytes, std::string_view expected_sha256) {
  if (chunk == 0) throw vk::InvalidArgument("the download block size must be at least 1 byte");

  // Where the model comes from: the given URL, else a link the service signs for the key,
  // else VELDMORAN_READER_URL or the built-in address.
  std::string source = url.value_or("");
  if (!url && api_key && !api_key->empty()) source = authorized_url(*api_key, api_base);
  if (source.empty()) source = model_url();
  if (source.empty()) {
    throw vk::Error(
        "no download URL: pass an API key so that the service can sign a download link, or set "
        "VELDMORAN_READER_URL to a direct or self-hosted copy of the model file");
  }

  // The model file and its partial file; a model already installed is returned at once.
  const stdfs::path model = model_path();
  const stdfs::path partial = partial_path();
  if (is_installed(expected_bytes)) return model;

  PartialFile file(partial);
  if (is_installed(expected_bytes)) return model;  // another run finished while we waited for the lock

  // The finished file must have the expected digest before it is renamed into place.
  auto verify_and_install = [&](const std::string& got) {
    if (got != expected_sha256) {
      file.remove();
      throw vk::Error(
          "checksum mismatch — the download was corrupted; the partial file was removed. Re-run to try again.");
    }
    file.rename_to(model);
    return model;
  };

  // A run that stopped between the end of the stream and the rename left a complete
  // partial file. A range starting at its end is refused by servers (416), which would
  // fail every later run the same way: check it as it is instead.
  const int64_t have = file.size();
  if (have == expected_bytes) return verify_and_install(sha256_of(partial));
  // A partial file longer than the model cannot hold its first bytes, and a range past
  // its end would be refused on every run: ask for the whole file (a 200 empties it).
  // A shorter one is worth keeping until a reply proves to be the model.
  const bool keep_partial = have > 0 && have < expected_bytes;

  BlockWriter writer(file, chunk, progress, expected_bytes);
  std::optional<TrailingHasher> hasher;
  vk::http::Client client;

  // One request for the model from `offset` (a range when above 0); the key is never sent
  // to the file server.
  std::string refusal;       // why a success reply is not the model ("" for an error status)
  std::string refusal_body;  // the start of an error status's body
  auto request_from = [&](int64_t offset, vk::http::Response& head) {
    vk::http::Request request;
    request.url = source;
    request.headers.emplace_back("User-Agent", std::string(USER_AGENT));
    if (offset > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
    request.connect_timeout_s = MODEL_TIMEOUT_S;
    request.stall_timeout_s = MODEL_TIMEOUT_S;
    request.follow_redirects = true;  // file servers redirect to mirrors; nothing secret is sent

    Outcome outcome = Outcome::Streamed;
    bool started = false;  // the partial file was opened for this reply's bytes
    auto start = [&](bool resume) {
      if (resume) {
        file.append_mode();
      } else {
        file.start_over();
      }
      hasher.emplace(partial);
      writer.begin(resume ? offset : 0, &*hasher);
      started = true;
    };
    auto on_headers = [&](const vk::http::Response& h) {
      if (h.status < 200 || h.status > 299) {
        outcome = Outcome::Refused;
        return;
      }
      // A 206 resumes the partial file, but only when its range starts exactly at the offset.
      if (offset > 0 && h.status == 206) {
        if (content_range_start(h) != offset) {
          outcome = Outcome::RangeElsewhere;
          return;
        }
        start(true);
        return;
      }
      // Any other success sends the whole file, which replaces the partial file only
      // once it looks like the model; an empty one never does (see the sink).
      if (keep_partial) {
        if (std::string why = not_the_model(h, expected_bytes); !why.empty()) {
          outcome = Outcome::Refused;
          refusal = why;
          return;
        }
        return;  // started by the first byte
      }
      start(false);
    };
    auto sink = [&](const char* data, size_t n) {
      if (outcome == Outcome::RangeElsewhere) return false;
      if (outcome == Outcome::Refused) {
        // An error status's body is kept for the error, up to a bound; a success reply
        // that is not the model is not read on.
        if (!refusal.empty()) return false;
        refusal_body.append(data, std::min(n, kMaxRefusalBody - refusal_body.size()));
        return refusal_body.size() < kMaxRefusalBody;
      }
      if (!started) start(false);
      writer.add(data, n);
      return true;
    };
    head = client.send_streaming(request, sink, on_headers);
    if (outcome == Outcome::Streamed && !started && keep_partial) {
      // A 200 with an empty body: no model at all, and the partial file stays.
      outcome = Outcome::Refused;
      refusal = "an empty body";
    }
    return outcome;
  };

  vk::http::Response head;
  // Every byte received is written at once, so an error leaves it all there to resume from.
  Outcome outcome = request_from(keep_partial ? have : 0, head);
  if (outcome == Outcome::RangeElsewhere) {
    // Bytes from somewhere else than the end of the partial file: appending them would
    // corrupt it. Ask for the whole file instead, under the same proof.
    outcome = request_from(0, head);
    if (outcome == Outcome::RangeElsewhere) outcome = Outcome::Refused;
  }
  if (outcome == Outcome::Refused) {
    std::string message = "the download server answered " + std::to_string(head.status);
    if (!head.reason.empty()) message += " " + head.reason;
    if (!refusal.empty()) {
      message += " with " + refusal + "; the partial file (" + vk::text::with_commas(have) + " bytes) was kept";
    }
    throw vk::HttpStatusError(head.status, head.reason, refusal_body, message);
  }
  // Write out the last, short block.
  writer.finish();

  // The file on disk must have the model's exact size.
  file.sync();
  const int64_t size = file.size();
  if (size != expected_bytes) {
    throw vk::Error("incomplete download: got " + vk::text::with_commas(size) + " of " +
                    vk::text::with_commas(expected_bytes) + " bytes (re-run to resume from where it stopped)");
  }
  // The digest of the file as written, mostly computed while the stream was still coming.
  return verify_and_install(hasher ? hasher->finish(size) : sha256_of(partial));
}

}  // namespace vk::reader_download
