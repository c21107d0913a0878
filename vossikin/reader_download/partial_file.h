// The partial file of a download, held open and locked for the whole run, so that a
// second download into the same model directory is refused instead of interleaving.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vk::reader_download {

class PartialFile {
 public:
  // Opens (creating when absent) and locks the partial file. Throws vk::Error when
  // another process or thread holds the lock, vk::FileError when it cannot be opened.
  explicit PartialFile(std::filesystem::path path);
  // Unlocks; a partial file this run created and never wrote to is removed again, so a
  // download that failed before its first byte leaves the directory as it was.
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  int64_t size() const;
  void start_over();   // empties the file; writes go from byte 0
  void append_mode();  // writes go after the last byte
  void write(const char* data, size_t n);
  void sync();
  // Renames the file to `target` in one step that replaces an existing file there.
  void rename_to(const std::filesystem::path& target);
  // Deletes the file.
  void remove();

 private:
  [[noreturn]] void fail(std::string_view what) const;
  std::filesystem::path path_;
  int fd_ = -1;
  bool created_ = false;
  bool touched_ = false;
  bool gone_ = false;
};

}  // namespace vk::reader_download
