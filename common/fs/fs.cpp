/*
 * Reads and writes whole files, manages private temporary directories and finds the program's own
 * folders. System call failures in the file functions become a FileError naming the path. A
 * temporary directory is registered for removal on interrupt when it is made and unregistered when
 * it is removed; TempDir ties that pair to a scope, and moving it hands over the duty to remove.
 */
#include "vk/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "vk/errors.h"

namespace vk::fs {

namespace {

// The error number is passed in because callers close the descriptor first, and close may
// overwrite errno.
[[noreturn]] void fail(const stdfs::path& path, int err) { throw FileError(path.string() + ": " + std::strerror(err)); }

}  // namespace

namespace {

std::string read_open_file(const stdfs::path& path, int fd, const struct stat& st);

}  // namespace

std::string read_file(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    fail(path, err);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    fail(path, EISDIR);
  }
  // A FileError passes straight through, since the reader closes the descriptor before throwing
  // it. A failed buffer allocation leaves it open, so it is closed here.
  try {
    return read_open_file(path, fd, st);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    throw FileError(path.string() + ": not enough memory to read it (" +
                    (st.st_size > 0 ? std::to_string(st.st_size) + " bytes" : std::string("no size given")) + ")");
  }
}

uint64_t free_bytes(const stdfs::path& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) fail(dir, errno);
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize; the cast keeps
  // the product in 64 bits.
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

namespace {

std::string read_open_file(const stdfs::path& path, int fd, const struct stat& st) {
  // Read straight into the result, sized from the file; files that grow or report no
  // size (pipes, /proc) continue in small steps.
  std::string out(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0), '\0');
  size_t filled = 0;
  char more[4096];
  for (;;) {
    // For a file sized 10 that grows to 15, the first 10 bytes land in place and the other 5 are
    // appended through the small buffer.
    const bool in_place = filled < out.size();
    ssize_t n = in_place ? ::read(fd, out.data() + filled, out.size() - filled) : ::read(fd, more, sizeof more);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail(path, err);
    }
    if (n == 0) break;
    if (!in_place) out.append(more, static_cast<size_t>(n));
    filled += static_cast<size_t>(n);
  }
  // A file that shrank after fstat leaves unused zeros at the end, which are cut off here.
  out.resize(filled);
  ::close(fd);
  return out;
}

}  // namespace

void write_file(const stdfs::path& path, std::string_view bytes) {
  // Old contents are gone once this succeeds, so a later failure leaves a partial file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail(path, errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail(path, err);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) fail(path, errno);
}

stdfs::path make_private_temp_dir(std::string_view prefix) {
  std::error_code ec;
  stdfs::path base = stdfs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) fail(pattern, errno);  // mkdtemp uses mode 0700
  stdfs::path dir(buf.data());
  track_temp_dir(dir);
  return dir;
}

void remove_tree_quietly(const stdfs::path& path) noexcept {
  if (path.empty()) return;
  std::error_code ec;
  stdfs::remove_all(path, ec);
  // Unregistered only after the removal, so an interrupt in between still finds the directory.
  untrack_temp_dir(path);
}

TempDir::TempDir(std::string_view prefix) : path_(make_private_temp_dir(prefix)) {}

TempDir::~TempDir() { remove_tree_quietly(path_); }

TempDir::TempDir(TempDir&& other) noexcept : path_(other.release()) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove_tree_quietly(path_);
    path_ = other.release();
  }
  return *this;
}

stdfs::path TempDir::release() {
  stdfs::path p = std::move(path_);
  // A moved-from path has an unspecified value; empty makes the destructor do nothing.
  path_.clear();
  return p;
}

bool is_single_path_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  }
  return true;
}

stdfs::path executable_dir() {
  std::error_code ec;
  stdfs::path self = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return stdfs::current_path(ec);
  return self.parent_path();
}

stdfs::path private_dir() {
  const stdfs::path bin = executable_dir();
  const stdfs::path installed = (bin / VK_PRIVATE_LIB_DIR_FROM_BIN).lexically_normal();
  std::error_code ec;
  return stdfs::is_directory(installed, ec) ? installed : bin;
}

stdfs::path home_dir() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return stdfs::current_path();
}

}  // namespace vk::fs
