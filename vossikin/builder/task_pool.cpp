/*
 * Runs queued jobs on a fixed set of threads, higher priorities first and in order of arrival
 * within one priority. Workers sleep on one condition variable, and a single mutex guards the
 * queues and the stop flag. Destruction lets workers empty the queues before joining them.
 */
#include "vk/builder/task_pool.h"

#include <sched.h>

namespace vk::builder {

unsigned TaskPool::available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the cores this thread may run on, which can be fewer than the machine has.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

TaskPool::TaskPool(unsigned threads) {
  if (threads == 0) threads = available_cores();
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a worker about to sleep cannot miss it.
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void TaskPool::enqueue(std::function<void()> job, Priority priority) {
  {
    std::lock_guard lock(mutex_);
    queues_[static_cast<size_t>(priority)].push_back(std::move(job));
  }
  wake_.notify_one();
}

void TaskPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      auto highest = [this]() -> std::deque<std::function<void()>>* {
        for (size_t p = queues_.size(); p-- > 0;) {
          if (!queues_[p].empty()) return &queues_[p];
        }
        return nullptr;
      };
      wake_.wait(lock, [&] { return stopping_ || highest() != nullptr; });
      auto* queue = highest();
      // Reached only when stopping with every queue empty.
      if (queue == nullptr) return;
      job = std::move(queue->front());
      queue->pop_front();
    }
    // Runs unlocked, so jobs may enqueue others. An exception escaping a job would end the
    // process.
    job();
  }
}

}  // namespace vk::builder
