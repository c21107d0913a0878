// A whole file mapped read-only into memory, for data that is read in place rather than
// copied (the stored shard arrays of a pack).
//
// A mapping stays valid however the file is renamed or replaced, but not when the file
// is truncated: the pages past its new end are gone, and reading them would raise SIGBUS.
// Two guards keep that from ending the process:
//   - check_unchanged() compares the file's size and modification time with those seen
//     at open; callers run it before and after each operation over the mapping, so an
//     operation that starts after a change fails with an error and touches nothing.
//   - for a truncation that races an operation already reading, a SIGBUS handler
//     (installed with the first mapping) puts a page of zeros in place of the vanished
//     page and marks the mapping damaged; the read goes on with zeros, and the
//     check_unchanged() after the operation fails it, so its results are never used.
//     Faults outside every mapping go to the handler that was there before.
// What remains: code that reads a mapping without the checks around it may compute from
// zeros where the file was cut. The zeros never lead outside an array (readers check
// every value they index with), so the risk is a wrong answer, not a crash.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string_view>

namespace vk {

class MappedFile {
 public:
  // Maps the whole file read-only. Throws vk::FileError naming the file when it cannot be
  // opened, is no regular file, or cannot be mapped. An empty file maps to no bytes.
  static std::shared_ptr<const MappedFile> open(const std::filesystem::path& path);

  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string_view bytes() const { return {static_cast<const char*>(base_), size_}; }

  // Throws vk::FileError when the file's size or modification time differ from those at
  // open, or a read met a page the file no longer has.
  void check_unchanged() const;

 private:
  MappedFile() = default;

  std::filesystem::path path_;
  int fd_ = -1;
  void* base_ = nullptr;
  size_t size_ = 0;
  timespec mtime_{};
  int guard_slot_ = -1;
};

}  // namespace vk
