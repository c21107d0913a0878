// The private temporary directories this process made, removed when SIGINT, SIGTERM or
// SIGHUP ends it (once a tool asked for that), so that an interrupted command leaves no
// extracted pack behind. One thread waits for those signals; a command that stops cleanly
// takes the first SIGINT or SIGTERM from it instead (a second sigwait elsewhere would race
// that thread for each signal).
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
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

// The first SIGINT or SIGTERM, kept for the command that took them.
struct Handover {
  std::mutex lock;
  std::condition_variable arrived;
  bool taken = false;
  int signal = 0;
};
Handover& handover() {
  static Handover h;
  return h;
}

// Whether `sig` goes to the command that took the ending signals (the first one only).
bool hand_over(int sig) {
  if (sig == SIGHUP) return false;
  Handover& h = handover();
  std::lock_guard hold(h.lock);
  if (!h.taken || h.signal != 0) return false;
  h.signal = sig;
  h.arrived.notify_all();
  return true;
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
      do {
        if (sigwait(&set, &sig) != 0) return;
      } while (hand_over(sig));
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

void take_ending_signals() {
  remove_temp_dirs_on_interrupt();
  Handover& h = handover();
  std::lock_guard hold(h.lock);
  h.taken = true;
}

int wait_for_ending_signal() {
  Handover& h = handover();
  std::unique_lock hold(h.lock);
  h.arrived.wait(hold, [&] { return h.signal != 0; });
  return h.signal;
}

}  // namespace vk::fs
