// A stop request that one thread makes and another, busy thread obeys: a flag to poll
// between steps, and wake-up calls for a thread that is blocked waiting (on a socket).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace vk {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Sets the flag and runs every registered wake-up call (on this thread). Idempotent.
  void stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // While alive, `wake` runs when stop() is called (at once when it was called already).
  // Destroying it waits for a wake-up call that is running, so what `wake` touches may be
  // freed right after.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(const StopSignal* signal, uint64_t id) : signal_(signal), id_(id) {}
    Subscription(Subscription&& other) noexcept : signal_(other.signal_), id_(other.id_) { other.signal_ = nullptr; }
    Subscription& operator=(Subscription&&) = delete;
    ~Subscription();

   private:
    const StopSignal* signal_ = nullptr;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Subscription subscribe(std::function<void()> wake) const;

 private:
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;  // held while wake-up calls run
  mutable uint64_t next_id_ = 1;
  mutable std::map<uint64_t, std::function<void()>> wakers_;
};

}  // namespace vk
