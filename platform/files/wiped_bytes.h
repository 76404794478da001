// Containers whose memory is overwritten with zeros whenever it is given back
// (growth, assignment, destruction), for the bytes of secrets on their way to
// and from the private files: keychain items and the property lists inside
// them. Wiping happens in the allocator, so no path that frees a block can
// skip it; a moved container hands its block on without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <string.h>  // explicit_bzero

namespace krv::platform {

template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    ::explicit_bzero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using WipedBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;
// Text held on the heap is wiped; text short enough for the string's inline
// store lives in the owner's memory.
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

}  // namespace krv::platform
