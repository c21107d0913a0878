// Hashes a file from byte 0 on a thread of its own while a writer appends to it, reading
// only what the writer says is there, so a download's digest is ready moments after its
// last byte instead of after a second pass over the file. The digest is of the bytes as
// they are in the file (read back), exactly as a later sha256_of would compute it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace vk::reader_download {

class TrailingHasher {
 public:
  explicit TrailingHasher(std::filesystem::path path);
  ~TrailingHasher();  // stops the thread without waiting for the rest of the file
  TrailingHasher(const TrailingHasher&) = delete;
  TrailingHasher& operator=(const TrailingHasher&) = delete;

  // The file now holds at least `end` bytes.
  void written_up_to(int64_t end);
  // Waits until the first `size` bytes are hashed; gives their digest in lower-case hex.
  // Throws vk::FileError when the file could not be read back.
  std::string finish(int64_t size);

 private:
  void run();

  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t available_ = 0;
  int64_t final_size_ = -1;
  std::atomic<bool> stop_{false};
  bool done_ = false;
  std::string digest_;
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace vk::reader_download
