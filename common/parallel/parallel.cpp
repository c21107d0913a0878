/*
 * Hands out indices from a shared counter to the calling thread and its helpers, and returns once
 * they have finished. With one worker the first error ends the loop; with more, the remaining
 * indices still run and the error of the lowest index is rethrown.
 */
#include "vk/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace vk {

void parallel_for(size_t n, size_t max_workers, const std::function<void(size_t)>& body) {
  if (max_workers == 0) max_workers = std::max(1u, std::thread::hardware_concurrency());
  const size_t workers = std::min(n, max_workers);
  if (workers <= 1) {
    for (size_t i = 0; i < n; ++i) body(i);
    return;
  }
  // One entry per index, so threads never write the same one and need no lock.
  std::vector<std::exception_ptr> errors(n);
  std::atomic<size_t> next{0};
  auto drain = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
      try {
        body(i);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(drain);
  drain();
  for (auto& t : threads) t.join();
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace vk
