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
  if (!reply[field].is_string()) throw vk::Error("the service's reply to the reader download request has a `url` that is not text");
  return reply[field].get<std::string>();
}

namespace {

// Writes the body as it arrives and reports progress once per block of `chunk` bytes:
// a piece that crosses a block's end is split there, so each report falls exactly on a
// block boundary (and the last one on the end of the stream).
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
      size_t take = std::min(n, chunk_ - in_block_);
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

}  // namespace

stdfs::path download(const std::optional<std::string>& url, const std::optional<std::string>& api_key,
                     const std::optional<std::string>& api_base, const Progress& progress, size_t chunk,
                     int64_t expected_bytes, std::string_view expected_sha256) {
  if (chunk == 0) throw vk::InvalidArgument("the download block size must be at least 1 byte");

  // 1. The URL.
  std::string source = url.value_or("");
  if (!url && api_key && !api_key->empty()) source = authorized_url(*api_key, api_base);
  if (source.empty()) source = model_url();
  if (source.empty()) {
    throw vk::Error(
        "no download URL: pass an API key so that the service can sign a download link, or set "
        "VELDMORAN_READER_URL to a direct or self-hosted copy of the model file");
  }

  // 2-3. The files; an installed model is given at once.
  const stdfs::path model = model_path();
  const stdfs::path partial = partial_path();
  if (is_installed(expected_bytes)) return model;

  PartialFile file(partial);
  if (is_installed(expected_bytes)) return model;  // another run finished while we waited for the lock

  // 10-11. A digest check, then into place.
  auto verify_and_install = [&](const std::string& got) {
    if (got != expected_sha256) {
      file.remove();
      throw vk::Error("checksum mismatch — the download was corrupted; the partial file was removed. Re-run to try again.");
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
  const int64_t offset = have > expected_bytes ? 0 : have;

  // 4-5. The model request; the key never goes here.
  vk::http::Request request;
  request.url = source;
  request.headers.emplace_back("User-Agent", std::string(USER_AGENT));
  if (offset > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
  request.connect_timeout_s = MODEL_TIMEOUT_S;
  request.stall_timeout_s = MODEL_TIMEOUT_S;
  request.follow_redirects = true;  // file servers redirect to mirrors; nothing secret is sent

  BlockWriter writer(file, chunk, progress, expected_bytes);
  std::optional<TrailingHasher> hasher;
  bool refused = false;  // an error status: its body is read, the file stays untouched
  std::string refusal_body;
  auto on_headers = [&](const vk::http::Response& head) {
    if (head.status < 200 || head.status > 299) {
      refused = true;
      return;
    }
    // 6-7. A 206 continues at the offset; any other success sends the whole file.
    bool resume = offset > 0 && head.status == 206;
    if (resume) {
      file.append_mode();
    } else {
      file.start_over();
    }
    hasher.emplace(partial);
    writer.begin(resume ? offset : 0, &*hasher);
  };
  auto sink = [&](const char* data, size_t n) {
    if (refused) {
      if (refusal_body.size() < 65536) refusal_body.append(data, std::min<size_t>(n, 65536));
      return true;
    }
    writer.add(data, n);
    return true;
  };

  vk::http::Client client;
  vk::http::Response head;
  // Every byte received is written at once, so an error leaves it all there to resume from.
  head = client.send_streaming(request, sink, on_headers);
  if (refused) {
    std::string message = "the download server answered " + std::to_string(head.status);
    if (!head.reason.empty()) message += " " + head.reason;
    throw vk::HttpStatusError(head.status, head.reason, refusal_body, message);
  }
  // 8. The last block.
  writer.finish();

  // 9. The size.
  file.sync();
  const int64_t size = file.size();
  if (size != expected_bytes) {
    throw vk::Error("incomplete download: got " + vk::text::with_commas(size) + " of " +
                    vk::text::with_commas(expected_bytes) + " bytes (re-run to resume from where it stopped)");
  }
  // 10. The digest of the file, read back (mostly while the stream was still coming).
  return verify_and_install(hasher ? hasher->finish(size) : sha256_of(partial));
}

}  // namespace vk::reader_download
