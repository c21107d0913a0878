/*
 * Computes a SHA-256 on a background thread that follows a growing file. The writer raises
 * available_, run() hashes up to that mark, and finish() sets the final size and waits for done_.
 * The mutex guards this shared state, and one condition variable wakes both sides.
 */
#include "trailing_hasher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "vk/crypto.h"
#include "vk/errors.h"
#include "vk/reader_download/download.h"

namespace vk::reader_download {

TrailingHasher::TrailingHasher(std::filesystem::path path) : path_(std::move(path)) {
  thread_ = std::thread([this] { run(); });
}

TrailingHasher::~TrailingHasher() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void TrailingHasher::written_up_to(int64_t end) {
  {
    std::lock_guard lock(mutex_);
    // The mark only rises, so a late or repeated smaller report changes nothing.
    if (end <= available_) return;
    available_ = end;
  }
  cv_.notify_all();
}

std::string TrailingHasher::finish(int64_t size) {
  std::unique_lock lock(mutex_);
  final_size_ = size;
  available_ = std::max(available_, size);
  cv_.notify_all();
  cv_.wait(lock, [&] { return done_; });
  // A failure on the thread, even a failed open at the start, surfaces only here.
  if (error_) std::rethrow_exception(error_);
  return digest_;
}

void TrailingHasher::run() {
  vk::crypto::Sha256 sha;
  std::vector<char> block(CHUNK_BYTES);
  int fd = -1;
  int64_t pos = 0;
  try {
    fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw vk::FileError(path_.string() + ": cannot read back the download: " + std::strerror(errno));
    for (;;) {
      int64_t limit;
      {
        std::unique_lock lock(mutex_);
        // The size test lets a final size of 0 finish without any read, giving the digest of empty
        // input.
        cv_.wait(lock, [&] { return stop_ || available_ > pos || (final_size_ >= 0 && pos >= final_size_); });
        if (stop_) break;
        if (final_size_ >= 0 && pos >= final_size_) {
          digest_ = vk::crypto::to_hex(sha.finish());
          break;
        }
        // With 5000 bytes reported and a final size of 3000, hashing ends at 3000.
        limit = final_size_ >= 0 ? std::min(available_, final_size_) : available_;
      }
      // Reading and hashing run without the lock, so the writer's reports need not wait for them;
      // stop_ is atomic for this unlocked check.
      while (pos < limit && !stop_) {
        size_t want = static_cast<size_t>(std::min<int64_t>(limit - pos, static_cast<int64_t>(block.size())));
        ssize_t n = ::pread(fd, block.data(), want, pos);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw vk::FileError(path_.string() + ": cannot read back the download: " + std::strerror(errno));
        if (n == 0) throw vk::FileError(path_.string() + ": the file is shorter than what was written to it");
        sha.update(block.data(), static_cast<size_t>(n));
        pos += n;
      }
    }
  } catch (...) {
    std::lock_guard lock(mutex_);
    error_ = std::current_exception();
  }
  if (fd >= 0) ::close(fd);
  {
    // Reached after success, stop and error alike, so finish() cannot wait forever on a thread
    // that has ended.
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
}

}  // namespace vk::reader_download
