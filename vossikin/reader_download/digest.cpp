/*
 * Computes the SHA-256 of a file block by block while reporting progress, and compares the
 * installed model with an expected digest. It also holds human, which formats byte counts for
 * display.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "vk/crypto.h"
#include "vk/errors.h"
#include "vk/reader_download/download.h"

namespace vk::reader_download {

std::string sha256_of(const stdfs::path& path, const Progress& progress) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw vk::FileError(path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    throw vk::FileError(path.string() + ": " + std::strerror(err));
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const int64_t total = st.st_size;
  vk::crypto::Sha256 sha;
  std::vector<char> block(CHUNK_BYTES);
  int64_t done = 0;
  for (;;) {
    // Fill a whole block (a read may return less), so progress comes once per block.
    size_t filled = 0;
    while (filled < block.size()) {
      ssize_t n = ::read(fd, block.data() + filled, block.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        throw vk::FileError(path.string() + ": " + std::strerror(err));
      }
      if (n == 0) break;
      filled += static_cast<size_t>(n);
    }
    // Reached when the file is empty or ends exactly on a block; an empty file gives the digest of
    // no bytes and no progress call.
    if (filled == 0) break;
    sha.update(block.data(), filled);
    done += static_cast<int64_t>(filled);
    if (progress) progress(done, total);
    if (filled < block.size()) break;
  }
  ::close(fd);
  return vk::crypto::to_hex(sha.finish());
}

// A missing file gives false, like a mismatch, so a caller that must tell them apart tests for the
// file first. Read errors throw.
bool verify_installed(const Progress& progress, std::string_view expected_sha256) {
  stdfs::path path = model_path();
  std::error_code ec;
  if (!stdfs::is_regular_file(path, ec)) return false;
  return sha256_of(path, progress) == expected_sha256;
}

std::string human(double n) {
  static const char* const units[] = {"B", "KB", "MB", "GB"};
  for (int i = 0;; ++i) {
    // 1023 stays in B and 1024 becomes 1.0 KB; GB is the last unit, so larger values just grow:
    // 2048 GB prints as 2048.0 GB.
    if (n < 1024 || i == 3) {
      char text[64];
      std::snprintf(text, sizeof text, "%.1f %s", n, units[i]);
      return text;
    }
    n /= 1024;
  }
}

}  // namespace vk::reader_download
