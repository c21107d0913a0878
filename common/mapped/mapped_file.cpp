/*
 * Maps regular files read-only and lets reads go on when a file shrinks under its mapping. Opening
 * a non-empty file enters its address range in a fixed table; the SIGBUS handler looks the
 * faulting address up there, puts a page of zeros in its place and marks the entry damaged.
 * check_unchanged() turns that mark, or a new size or modification time, into an error. Zeros can
 * therefore stand in for lost data until a check is made, so only a check after reading can reveal
 * them.
 */
#include "vk/mapped_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "vk/errors.h"

namespace vk {

namespace {

// The address ranges of live mappings, read by the SIGBUS handler without locks.
struct GuardSlot {
  // Zero marks a free slot; the other fields count only while this is set.
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  // Set by the handler, read by check_unchanged() and cleared when the slot is taken again.
  std::atomic<bool> damaged{false};
};
// Also the limit on non-empty files mapped at once. The table is fixed because a signal handler
// can't allocate or wait for a lock.
constexpr size_t kGuardSlots = 4096;
std::array<GuardSlot, kGuardSlots> g_slots;
std::mutex g_slots_mutex;  // serialises taking and freeing slots (not the handler)
struct sigaction g_previous {};
uintptr_t g_page_size = 4096;

void on_sigbus(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  for (GuardSlot& slot : g_slots) {
    const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    if (begin == 0 || address < begin || address >= slot.end.load(std::memory_order_acquire)) continue;
    // A page of the mapping whose file part is gone: read zeros there from now on.
    void* page = reinterpret_cast<void*>(address & ~(g_page_size - 1));
    // MAP_FIXED swaps just this page: with 4096-byte pages, a fault at base + 8197 replaces the
    // page at base + 8192. Returning runs the read again, which now succeeds. Other lost pages
    // fault in their own turn.
    if (::mmap(page, g_page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      slot.damaged.store(true, std::memory_order_release);
      return;
    }
    break;
  }
  // The two handler members may share storage, so the flag decides which one is valid.
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(signal, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal);
    return;
  }
  // Not ours and nobody else's: the default action, when the faulting read runs again.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGBUS, &fallback, nullptr);
}

void install_handler_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    // Set before the handler is installed, since the handler rounds addresses with it.
    if (page > 0) g_page_size = static_cast<uintptr_t>(page);
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_NODEFER;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_previous);
  });
}

int take_slot(const void* base, size_t size) {
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  for (size_t i = 0; i < kGuardSlots; ++i) {
    if (g_slots[i].begin.load(std::memory_order_relaxed) != 0) continue;
    g_slots[i].damaged.store(false, std::memory_order_relaxed);
    g_slots[i].end.store(reinterpret_cast<uintptr_t>(base) + size, std::memory_order_release);
    // Stored last: a handler that sees this address also sees the end that belongs to it.
    g_slots[i].begin.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

void free_slot(int i) {
  if (i < 0) return;
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  g_slots[static_cast<size_t>(i)].begin.store(0, std::memory_order_release);
}

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& reason) {
  throw FileError(path.string() + ": " + reason);
}

}  // namespace

std::shared_ptr<const MappedFile> MappedFile::open(const std::filesystem::path& path) {
  // The object owns the descriptor and the mapping as soon as they exist, so its destructor
  // releases them when a later step throws.
  std::shared_ptr<MappedFile> file(new MappedFile());
  file->path_ = path;
  file->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd_ < 0) fail(path, std::strerror(errno));
  struct stat st {};
  if (::fstat(file->fd_, &st) != 0) fail(path, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) fail(path, std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) fail(path, "not a regular file");
  file->size_ = static_cast<size_t>(st.st_size);
  file->mtime_ = st.st_mtim;
  // mmap refuses a length of zero, so an empty file has neither mapping nor slot.
  if (file->size_ == 0) return file;
  install_handler_once();
  void* base = ::mmap(nullptr, file->size_, PROT_READ, MAP_SHARED, file->fd_, 0);
  if (base == MAP_FAILED) fail(path, std::string("cannot map: ") + std::strerror(errno));
  file->base_ = base;
  file->guard_slot_ = take_slot(base, file->size_);
  if (file->guard_slot_ < 0) fail(path, "too many files mapped at once");
  return file;
}

MappedFile::~MappedFile() {
  // Freed before unmapping: the addresses may be reused at once, and the handler must not patch a
  // stranger's mapping.
  free_slot(guard_slot_);
  if (base_ != nullptr) ::munmap(base_, size_);
  if (fd_ >= 0) ::close(fd_);
}

void MappedFile::check_unchanged() const {
  if (fd_ < 0) return;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) fail(path_, std::strerror(errno));
  const bool damaged =
      guard_slot_ >= 0 && g_slots[static_cast<size_t>(guard_slot_)].damaged.load(std::memory_order_acquire);
  // The damage mark still counts if the file has grown back to its old size. The descriptor
  // follows the opened file, so renaming or replacing the path is no change.
  if (damaged || static_cast<size_t>(st.st_size) != size_ || st.st_mtim.tv_sec != mtime_.tv_sec ||
      st.st_mtim.tv_nsec != mtime_.tv_nsec) {
    fail(path_, "the file changed on disk after it was opened (" +
                    std::string(static_cast<size_t>(st.st_size) < size_ ? "truncated" : "rewritten") +
                    "); open it again");
  }
}

}  // namespace vk
