/*
 * Reads a file with POSIX calls straight into storage that the caller provides once the size is
 * known, and builds the 32-bit word arrays that way. The size from fstat is binding: a file that
 * ends earlier or goes on longer is refused. Failures leave as exceptions, including those thrown
 * by the allocation callback.
 */
#include "shard_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "vk/errors.h"
#include "vk/shard/shard_decoder.h"
#include "vk/text.h"

namespace vk::shard::detail {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& reason) {
  throw vk::FileError(path.string() + ": " + reason);
}

// Owns one descriptor and closes it on every way out, including a throw from the callback; copying
// is barred because two owners would close it twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

void read_whole_file(const std::filesystem::path& path, const std::function<char*(size_t)>& allocate) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail(path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(path, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) fail(path, std::strerror(EISDIR));
  const auto size = static_cast<size_t>(st.st_size);
  char* out = allocate(size);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd.get(), out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(path, std::strerror(errno));
    }
    if (n == 0) fail(path, "file shrank while it was read");
    done += static_cast<size_t>(n);
  }
  // One more byte is asked for after the expected size: getting it means the file has grown since
  // fstat.
  char probe;
  ssize_t extra;
  do {
    extra = ::read(fd.get(), &probe, 1);
  } while (extra < 0 && errno == EINTR);
  if (extra > 0) fail(path, "file grew while it was read");
}

U32Array read_u32_file(const std::filesystem::path& path) {
  U32Array words;
  read_whole_file(path, [&](size_t size) -> char* {
    // Thrown from inside the callback, before any byte is read: 12 bytes make 3 words, 10 are
    // refused.
    if (size % 4 != 0) {
      throw ShardFormatError(path.string() + ": size " + vk::text::with_commas(static_cast<long long>(size)) +
                             " bytes is not a multiple of 4");
    }
    words.resize(size / 4);
    return reinterpret_cast<char*>(words.data());
  });
  if constexpr (std::endian::native == std::endian::big) {
    for (uint32_t& w : words) w = __builtin_bswap32(w);
  }
  return words;
}

}  // namespace vk::shard::detail
