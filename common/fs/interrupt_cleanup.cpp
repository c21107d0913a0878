// The private temporary directories this process made, removed when SIGINT, SIGTERM or
// SIGHUP ends it (once a tool asked for that), so that an interrupted command leaves no
// extracted pack behind.
#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <set>
#include <thread>

#include "vk/fs.h"

namespace vk::fs {

namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::set<stdfs::path>& registry() {
  static std::set<stdfs::path> dirs;
  return dirs;
}

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void track_temp_dir(const stdfs::path& dir) {
  std::lock_guard lock(registry_mutex());
  registry().insert(dir);
}

void untrack_temp_dir(const stdfs::path& dir) noexcept {
  try {
    std::lock_guard lock(registry_mutex());
    registry().erase(dir);
  } catch (...) {
  }
}

void remove_temp_dirs_on_interrupt() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The signals wait for one thread, where ordinary code may run: blocked here, and so
    // in every thread started later, which inherits the mask.
    const sigset_t set = ending_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) return;
      {
        std::lock_guard lock(registry_mutex());
        for (const stdfs::path& dir : registry()) {
          std::error_code ec;
          stdfs::remove_all(dir, ec);
        }
      }
      // Then end as the signal would have: its default action, from this thread.
      ::signal(sig, SIG_DFL);
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, sig);
      pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
      ::raise(sig);
    }).detach();
  });
}

}  // namespace vk::fs
