// A fixed set of worker threads that run submitted tasks by priority, each priority in
// submission order. The builder's stages (extraction, shard numbering and encoding,
// deflate) share one pool so that every core stays busy whichever stage has work.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace vk::builder {

// Which queued tasks run first.
enum class Priority {
  later,  // work that nothing waits for yet (compression)
  soon,   // work the next stage will wait for (reading files ahead)
  now,    // work a thread is already waiting for (a shard's next block)
};

class TaskPool {
 public:
  // threads: at least 1; 0 means one per core.
  explicit TaskPool(unsigned threads = 0);
  ~TaskPool();  // runs what is queued, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  unsigned size() const { return static_cast<unsigned>(workers_.size()); }

  // Queues `task`; its result (or exception) arrives through the future.
  template <class F>
  auto submit(F&& task, Priority priority = Priority::later) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto packaged = std::make_shared<std::packaged_task<R()>>(std::forward<F>(task));
    std::future<R> result = packaged->get_future();
    enqueue([packaged] { (*packaged)(); }, priority);
    return result;
  }

  // The number of cores this process may run on (its CPU affinity), at least 1.
  static unsigned available_cores();

 private:
  void enqueue(std::function<void()> job, Priority priority);
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::array<std::deque<std::function<void()>>, 3> queues_;  // by Priority, highest last
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace vk::builder
