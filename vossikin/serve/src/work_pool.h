// The server's threads for work that must not run on a connection's thread: a fixed pool
// with a bounded queue, and one timer thread that fires deadlines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vk::serve::detail {

using Clock = std::chrono::steady_clock;

// A fixed pool of threads with a bounded queue.
class WorkerPool {
 public:
  WorkerPool(unsigned threads, unsigned max_waiting);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full (the work is not taken).
  bool submit(std::function<void()> work);
  // Waits until nothing is queued or running, or the deadline passes; true when idle.
  bool wait_idle(Clock::time_point deadline);

 private:
  void run();

  const size_t max_waiting_;
  std::mutex lock_;
  std::condition_variable wake_, done_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t running_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// Calls that run on the timer's own thread when their time comes, unless cancelled first.
// Only pending deadlines are kept, so cancelling every one that is no longer needed keeps
// it as small as the work in flight.
class DeadlineTimer {
 public:
  using Key = std::pair<Clock::time_point, uint64_t>;

  DeadlineTimer();
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  Key add(Clock::time_point when, std::function<void()> fire);
  // Nothing happens for a deadline that fired already (or is firing).
  void cancel(const Key& key);

 private:
  void run();

  std::mutex lock_;
  std::condition_variable wake_;
  std::map<Key, std::function<void()>> pending_;
  // When the timer's thread wakes by itself next: a deadline before it needs a wake-up
  // call, a later one (the usual case) none.
  Clock::time_point sleeping_until_ = Clock::time_point::min();
  uint64_t next_id_ = 0;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace vk::serve::detail
