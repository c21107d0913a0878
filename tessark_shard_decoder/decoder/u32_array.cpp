#include "vk/shard/u32_array.h"

#include <sys/mman.h>

#include <cstdlib>

namespace vk::shard::detail {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Below this an array gains little from huge pages and would waste most of one.
constexpr size_t kHugeThreshold = 4 * kHugePage;

size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

void* allocate_words(size_t bytes) {
  if (bytes < kHugeThreshold) return ::operator new(bytes);
  void* p = std::aligned_alloc(kHugePage, round_up(bytes, kHugePage));
  if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  ::madvise(p, round_up(bytes, kHugePage), MADV_HUGEPAGE);  // advice only: failure changes nothing
#endif
  return p;
}

void release_words(void* p, size_t bytes) noexcept {
  if (bytes < kHugeThreshold) {
    ::operator delete(p);
  } else {
    std::free(p);
  }
}

}  // namespace vk::shard::detail
