/*
 * Runs queued work on a fixed set of threads and fires timed calls on one more. Both classes guard
 * their state with a single mutex, sleep on a condition variable and release the mutex while
 * calling the function they were given, so that function may itself submit work or add and cancel
 * deadlines. On destruction the pool finishes what is queued, while the timer drops what is still
 * pending.
 */
#include "work_pool.h"

#include <algorithm>

namespace vk::serve::detail {

WorkerPool::WorkerPool(unsigned threads, unsigned max_waiting) : max_waiting_(max_waiting) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard hold(lock_);
    closing_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::submit(std::function<void()> work) {
  {
    std::lock_guard hold(lock_);
    // Idle threads add to the limit because each will take one item at once: with max_waiting_ 3
    // and 2 idle threads, up to 5 items may sit in the queue.
    if (queue_.size() >= max_waiting_ + idle_) return false;
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
  return true;
}

bool WorkerPool::wait_idle(Clock::time_point deadline) {
  std::unique_lock hold(lock_);
  return done_.wait_until(hold, deadline, [this] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::run() {
  std::unique_lock hold(lock_);
  ++idle_;
  for (;;) {
    wake_.wait(hold, [this] { return closing_ || !queue_.empty(); });
    // Reached with an empty queue only when closing, so the work accepted earlier is still run.
    if (queue_.empty()) return;
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    ++running_;
    hold.unlock();
    work();
    work = nullptr;  // what it holds goes before the pool counts it done
    hold.lock();
    --running_;
    ++idle_;
    if (queue_.empty() && running_ == 0) done_.notify_all();
  }
}

DeadlineTimer::DeadlineTimer() : thread_([this] { run(); }) {}

DeadlineTimer::~DeadlineTimer() {
  {
    std::lock_guard hold(lock_);
    closing_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

DeadlineTimer::Key DeadlineTimer::add(Clock::time_point when, std::function<void()> fire) {
  std::lock_guard hold(lock_);
  const Key key{when, next_id_++};
  pending_.emplace(key, std::move(fire));
  if (when < sleeping_until_) wake_.notify_all();
  return key;
}

void DeadlineTimer::cancel(const Key& key) {
  // Declared before the guard, so it is destroyed after the guard has released the lock.
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard hold(lock_);
  auto it = pending_.find(key);
  if (it == pending_.end()) return;
  dropped = std::move(it->second);
  pending_.erase(it);
}

void DeadlineTimer::run() {
  std::unique_lock hold(lock_);
  while (!closing_) {
    const Clock::time_point now = Clock::now();
    if (pending_.empty() || now < pending_.begin()->first.first) {
      // With nothing due, a look once a second: deadlines are cancelled far more often
      // than they fire, and one due earlier wakes the thread.
      sleeping_until_ = pending_.empty() ? now + std::chrono::seconds(1)
                                         : std::min(pending_.begin()->first.first, now + std::chrono::seconds(1));
      wake_.wait_until(hold, sleeping_until_);
      continue;
    }
    // Moved out and erased before the call, so a cancel() arriving meanwhile finds nothing and
    // returns without waiting for it.
    std::function<void()> fire = std::move(pending_.begin()->second);
    pending_.erase(pending_.begin());
    hold.unlock();
    fire();
    fire = nullptr;
    hold.lock();
  }
}

}  // namespace vk::serve::detail
