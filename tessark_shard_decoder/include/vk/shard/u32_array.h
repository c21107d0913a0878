// A vector of 32-bit words whose elements are left uninitialised on resize, so that a file
// can be read straight into it without first zeroing memory that the read overwrites.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vk::shard {

template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  using std::allocator<T>::allocator;

  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;  // default-initialise: no zeroing for integers
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using U32Array = std::vector<uint32_t, UninitialisedAllocator<uint32_t>>;

}  // namespace vk::shard
