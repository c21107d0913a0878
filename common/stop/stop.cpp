/*
 * Sets a one-way flag and runs the subscribed wake-ups once, holding the mutex. Unsubscribing
 * takes that mutex too, so it waits for a running wake-up and needs the signal still alive.
 */
#include "vk/stop.h"

namespace vk {

void StopSignal::stop() {
  std::lock_guard lock(mutex_);
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  for (auto& [id, wake] : wakers_) wake();
}

StopSignal::Subscription StopSignal::subscribe(std::function<void()> wake) const {
  std::lock_guard lock(mutex_);
  if (stopped()) {
    wake();
    return {};
  }
  uint64_t id = next_id_++;
  wakers_.emplace(id, std::move(wake));
  return {this, id};
}

StopSignal::Subscription::~Subscription() {
  if (!signal_) return;
  std::lock_guard lock(signal_->mutex_);
  signal_->wakers_.erase(id_);
}

}  // namespace vk
