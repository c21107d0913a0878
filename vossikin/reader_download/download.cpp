#include <cstdio>

#include "partial_file.h"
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
  hosted::check_status(response);
  vk::json::Json reply = hosted::decode_reply(response);
  const std::string field(hosted::reply::URL);
  if (!reply.is_object() || !reply.contains(field)) {
    throw vk::KeyMissing(field, "the service's reply to the reader download request has no `url`");
  }
  if (!reply[field].is_string()) throw vk::Error("the service's reply to the reader download request has a `url` that is not text");
  return reply[field].get<std::string>();
}

namespace {

// Gathers the body into blocks of `chunk` bytes; each full block is written and reported.
class BlockWriter {
 public:
  BlockWriter(PartialFile& file, size_t chunk, const Progress& progress, int64_t total)
      : file_(file), chunk_(chunk), progress_(progress), total_(total) {
    block_.reserve(chunk);
  }

  void begin(int64_t offset) { count_ = offset; }

  void add(const char* data, size_t n) {
    while (n > 0) {
      size_t take = std::min(n, chunk_ - block_.size());
      block_.append(data, take);
      data += take;
      n -= take;
      if (block_.size() == chunk_) flush();
    }
  }

  // Writes what is gathered (the last, shorter block) and reports it.
  void flush() {
    if (block_.empty()) return;
    file_.write(block_.data(), block_.size());
    count_ += static_cast<int64_t>(block_.size());
    block_.clear();
    if (progress_) progress_(count_, total_);
  }

  // After a failure: keeps the bytes received, without a report.
  void save_quietly() noexcept {
    try {
      if (!block_.empty()) file_.write(block_.data(), block_.size());
    } catch (...) {
    }
    block_.clear();
  }

 private:
  PartialFile& file_;
  size_t chunk_;
  const Progress& progress_;
  int64_t total_;
  std::string block_;
  int64_t count_ = 0;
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

  // 4-5. The model request; the key never goes here.
  const int64_t offset = file.size();
  vk::http::Request request;
  request.url = source;
  request.headers.emplace_back("User-Agent", std::string(USER_AGENT));
  if (offset > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
  request.connect_timeout_s = MODEL_TIMEOUT_S;
  request.stall_timeout_s = MODEL_TIMEOUT_S;
  request.follow_redirects = true;  // file servers redirect to mirrors; nothing secret is sent

  BlockWriter writer(file, chunk, progress, expected_bytes);
  bool refused = false;  // an error status: its body is read, the file stays untouched
  bool writing = false;
  std::string refusal_body;
  auto on_headers = [&](const vk::http::Response& head) {
    if (head.status < 200 || head.status > 299) {
      refused = true;
      return;
    }
    // 6-7. A 206 continues at the offset; any other success sends the whole file.
    if (offset > 0 && head.status == 206) {
      file.append_mode();
      writer.begin(offset);
    } else {
      file.start_over();
      writer.begin(0);
    }
    writing = true;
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
  try {
    head = client.send_streaming(request, sink, on_headers);
  } catch (...) {
    if (writing) writer.save_quietly();  // every byte received stays, ready to resume
    throw;
  }
  if (refused) {
    std::string message = "the download server answered " + std::to_string(head.status);
    if (!head.reason.empty()) message += " " + head.reason;
    throw vk::HttpStatusError(head.status, head.reason, refusal_body, message);
  }
  // 8. The last block.
  writer.flush();

  // 9. The size.
  file.sync();
  const int64_t size = file.size();
  if (size != expected_bytes) {
    throw vk::Error("incomplete download: got " + vk::text::with_commas(size) + " of " +
                    vk::text::with_commas(expected_bytes) + " bytes (re-run to resume from where it stopped)");
  }
  // 10. The digest, read back from the file.
  if (sha256_of(partial) != expected_sha256) {
    file.remove();
    throw vk::Error("checksum mismatch — the download was corrupted; the partial file was removed. Re-run to try again.");
  }
  // 11. Into place.
  file.rename_to(model);
  return model;
}

}  // namespace vk::reader_download
