/*
 * Checks that each index runs exactly once, and which error reaches the caller when some calls
 * throw.
 */
#include "vk/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(ParallelFor, CallsEveryIndexOnceWhateverTheWorkerCount) {
  // Zero lets the hardware decide, one takes the path without threads, and 64 gives many threads
  // few indices each.
  for (size_t workers : {size_t{0}, size_t{1}, size_t{3}, size_t{64}}) {
    std::vector<std::atomic<int>> calls(100);
    vk::parallel_for(calls.size(), workers, [&](size_t i) { calls[i].fetch_add(1); });
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].load(), 1) << "index " << i << ", workers " << workers;
  }
  vk::parallel_for(0, 4, [](size_t) { FAIL() << "no work, no call"; });
}

TEST(ParallelFor, RethrowsTheErrorOfTheLowestFailingIndex) {
  for (size_t workers : {size_t{1}, size_t{4}}) {
    try {
      vk::parallel_for(50, workers, [](size_t i) {
        // With four workers, 31 may fail before 7 does, yet 7 must be the one reported.
        if (i == 7 || i == 31) throw std::runtime_error("failed at " + std::to_string(i));
      });
      FAIL() << "no error raised";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "failed at 7");
    }
  }
}

TEST(ParallelFor, OneWorkerStopsAtTheFirstError) {
  int calls = 0;
  EXPECT_THROW(vk::parallel_for(10, 1,
                                [&](size_t i) {
                                  ++calls;
                                  if (i == 2) throw std::runtime_error("stop");
                                }),
               std::runtime_error);
  // Indices 0, 1 and 2 ran; the throw at 2 ended the loop, unlike a run with several workers.
  EXPECT_EQ(calls, 3);
}

}  // namespace
