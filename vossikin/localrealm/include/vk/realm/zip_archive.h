// Reading ZIP archives (stored and deflate members, ZIP64 included) over libzip.
// Every member read is verified against its CRC-32; errors name the archive and member.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct zip;       // libzip's archive handle
struct zip_stat;  // libzip's directory entry of a member

namespace vk::realm {

// One open archive. Not safe for concurrent use: open one per thread.
class ZipArchive {
 public:
  // Opens the archive for reading. Throws vk::FileError when the file is missing or
  // unreadable, vk::Error when it is no ZIP archive or is damaged.
  explicit ZipArchive(const std::filesystem::path& path);
  // The archive whose bytes are `bytes` (which must outlive it); `path` names it in errors.
  ZipArchive(std::string_view bytes, const std::filesystem::path& path);
  ~ZipArchive();
  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&& other) noexcept;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Whether a member of exactly this name (case-sensitive, "/" separators) exists.
  bool contains(const std::string& name) const;

  // What the archive's directory declares of a member: its size once extracted and its
  // size in the archive. Throws vk::KeyMissing when there is none.
  struct Sizes {
    uint64_t size = 0;
    uint64_t compressed = 0;
  };
  Sizes sizes(const std::string& name) const;

  // The whole, CRC-verified content of a member. Throws vk::KeyMissing (key = the
  // member name) when there is none, vk::Error on a damaged member, one whose declared
  // size passes `max_bytes`, or one that expands past its declared size.
  std::string read(const std::string& name, uint64_t max_bytes = UINT64_MAX) const;

  // Streams a member into `target` (replacing it), verifying its CRC; throws like read()
  // and vk::FileError when the target cannot be written.
  void extract_to(const std::string& name, const std::filesystem::path& target) const;

  // Closes the archive (also done by the destructor).
  void close() noexcept;

 private:
  // The member's directory entry; throws like read().
  struct zip_stat stat_member(const std::string& name) const;
  template <class Sink>
  void read_member(const std::string& name, Sink&& sink) const;

  std::filesystem::path path_;
  ::zip* zip_ = nullptr;
};

// Opens the archive, reads one member whole and closes it again: what a caller needs
// when it holds only the pack's path (safe from any thread).
std::string read_zip_member(const std::filesystem::path& archive, const std::string& name);

}  // namespace vk::realm
