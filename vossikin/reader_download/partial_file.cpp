/*
 * Owns one descriptor that the constructor opens and locks and the destructor closes. The write
 * position is set by start_over or append_mode, write then moves it on, and sync comes before
 * rename_to so that the data is on disk before the file gets its final name. Three flags record
 * whether this run created the file, changed it or gave up its name, and the destructor decides
 * from them whether to unlink it.
 */
#include "partial_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vk/errors.h"

namespace vk::reader_download {

PartialFile::PartialFile(std::filesystem::path path) : path_(std::move(path)) {
  // Open it, or create it; another run may create it between the two attempts.
  for (int attempt = 0; attempt < 3 && fd_ < 0; ++attempt) {
    // Opening without O_CREAT first, then with O_EXCL, tells whether this run made the file.
    // EEXIST means another run created it in between, so the loop returns to the plain open.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ >= 0 || errno != ENOENT) break;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    created_ = fd_ >= 0;
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) fail("cannot open the partial download");
  // flock locks belong to the open file description: a second open in this same process
  // is refused too, so two threads cannot share the file either.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may overwrite errno. The destructor does not run when a constructor
    // throws, so the descriptor is closed by hand.
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    if (err == EWOULDBLOCK) {
      throw vk::Error("another download of the reader model into " + path_.parent_path().string() +
                      " is running; wait for it to finish before starting a new one");
    }
    throw vk::FileError(path_.string() + ": cannot lock the partial download: " + std::strerror(err));
  }
}

PartialFile::~PartialFile() {
  if (fd_ < 0) return;
  if (created_ && !touched_ && !gone_) ::unlink(path_.c_str());
  ::close(fd_);  // releases the lock
}

void PartialFile::fail(std::string_view what) const {
  throw vk::FileError(path_.string() + ": " + std::string(what) + ": " + std::strerror(errno));
}

int64_t PartialFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) fail("cannot read the size");
  return st.st_size;
}

void PartialFile::start_over() {
  touched_ = true;
  if (::ftruncate(fd_, 0) != 0) fail("cannot empty the partial download");
  if (::lseek(fd_, 0, SEEK_SET) < 0) fail("cannot seek");
}

void PartialFile::append_mode() {
  touched_ = true;
  if (::lseek(fd_, 0, SEEK_END) < 0) fail("cannot seek");
}

void PartialFile::write(const char* data, size_t n) {
  touched_ = true;
  while (n > 0) {
    // A write may take fewer bytes than asked: with 4096 of 10000 taken, the loop goes on with the
    // remaining 5904.
    ssize_t w = ::write(fd_, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) fail("cannot write the download");
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void PartialFile::sync() {
  if (::fsync(fd_) != 0) fail("cannot flush the download to disk");
}

void PartialFile::rename_to(const std::filesystem::path& target) {
  if (std::rename(path_.c_str(), target.c_str()) != 0) {
    throw vk::FileError(target.string() + ": cannot put the model file in place: " + std::strerror(errno));
  }
  gone_ = true;
  // Make the rename itself durable.
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void PartialFile::remove() {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) fail("cannot remove the partial download");
  gone_ = true;
}

}  // namespace vk::reader_download
