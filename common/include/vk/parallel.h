// Runs independent pieces of work on a few threads and reports the first failure.
#pragma once

#include <cstddef>
#include <functional>

namespace vk {

// Calls body(i) for every i in [0, n), on at most `max_workers` threads (the calling
// thread among them; 0 means one per hardware thread). When calls throw, every index is
// still tried and the error of the lowest failing index is rethrown, so a caller sees
// the same error as a loop in index order would have raised first. With one worker (or
// n ≤ 1) the calls run in order on the calling thread and stop at the first error.
void parallel_for(size_t n, size_t max_workers, const std::function<void(size_t)>& body);

}  // namespace vk
