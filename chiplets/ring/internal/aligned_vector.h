#pragma once

// Vectors whose storage starts on a 64-byte boundary, so that a lane pair
// (two B256, 64 bytes) is one aligned block.

#include <cstddef>
#include <new>
#include <vector>

namespace morvat::ring {

template <class T>
struct Aligned64 {
  using value_type = T;
  Aligned64() = default;
  template <class U>
  Aligned64(const Aligned64<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64})); }
  void deallocate(T* p, size_t n) { ::operator delete(p, n * sizeof(T), std::align_val_t{64}); }
  template <class U>
  friend bool operator==(const Aligned64&, const Aligned64<U>&) {
    return true;
  }
};

template <class T>
using AlignedVector = std::vector<T, Aligned64<T>>;

}  // namespace morvat::ring
