// Writes ZIP archives that depend on nothing but their members: members in the order
// they were added, deflate-compressed, with one fixed timestamp and fixed attributes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vk::builder {

class ZipWriter {
 public:
  explicit ZipWriter(std::filesystem::path output);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  void add_bytes(const std::string& name, std::string bytes);
  // The file is read when finish() runs; it must stay until then.
  void add_file(const std::string& name, const std::filesystem::path& file);

  // Writes the archive (to a temporary file renamed into place). Throws vk::Error
  // naming the output or member on failure.
  void finish();

 private:
  struct Member {
    std::string name;
    std::string bytes;
    std::filesystem::path file;  // empty: `bytes` is the content
  };
  std::filesystem::path output_;
  std::vector<std::unique_ptr<Member>> members_;
};

}  // namespace vk::builder
