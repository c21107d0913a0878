// A fixed set of worker threads that run submitted tasks in submission order. The
// builder's stages (extraction, shard encoding, deflate) share one pool so that every
// core stays busy whichever stage has work.
#pragma once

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

class TaskPool {
 public:
  // threads: at least 1; 0 means one per core.
  explicit TaskPool(unsigned threads = 0);
  ~TaskPool();  // runs what is queued, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  unsigned size() const { return static_cast<unsigned>(workers_.size()); }

  // Queues `task`; its result (or exception) arrives through the future. `first`
  // tasks run before all others queued: work that a waiting thread needs next.
  template <class F>
  auto submit(F&& task, bool first = false) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto packaged = std::make_shared<std::packaged_task<R()>>(std::forward<F>(task));
    std::future<R> result = packaged->get_future();
    enqueue([packaged] { (*packaged)(); }, first);
    return result;
  }

  // The number of cores this process may run on (its CPU affinity), at least 1.
  static unsigned available_cores();

 private:
  void enqueue(std::function<void()> job, bool first);
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::deque<std::function<void()>> first_jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace vk::builder
