// A vector of 32-bit words for a shard's .bin arrays. Its elements are left uninitialised
// on resize, so that a file is read straight into it without first zeroing memory that
// the read overwrites, and large arrays ask the system for huge pages: fewer page faults
// while loading and fewer TLB misses on the random reads of recall.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace vk::shard {

namespace detail {
void* allocate_words(size_t bytes);
void release_words(void* p, size_t bytes) noexcept;
}  // namespace detail

template <typename T>
struct WordAllocator {
  using value_type = T;
  WordAllocator() = default;
  template <typename U>
  WordAllocator(const WordAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(detail::allocate_words(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { detail::release_words(p, n * sizeof(T)); }

  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;  // default-initialise: integers stay unset
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  bool operator==(const WordAllocator<U>&) const noexcept {
    return true;
  }
};

using U32Array = std::vector<uint32_t, WordAllocator<uint32_t>>;

}  // namespace vk::shard
