#pragma once

// A vector whose every heap block is wiped (its whole capacity, not only the
// live elements) before it is freed: on growth, on shrink and on release. The
// type of every buffer that holds witness, seed, key, pad or mask material.
// Blocks of 4 KiB and more come from the scratch heap (platform/scratch_heap.h).

#include <cstddef>
#include <limits>
#include <new>
#include <vector>

#include "platform/aligned_heap.h"
#include "platform/scratch_heap.h"
#include "platform/secure_wipe.h"

namespace morvat {

template <class T>
struct WipingAllocator {
  using value_type = T;
  // Blocks of wider types (B256 and up) are aligned by hand: see aligned_heap.h.
  static constexpr bool kOverAligned = alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  static constexpr std::align_val_t kAlign{__STDCPP_DEFAULT_NEW_ALIGNMENT__};
  static_assert(alignof(T) <= 4096, "scratch blocks lie on page boundaries");

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) >= detail::kScratchFrom) return static_cast<T*>(detail::scratch_alloc(n * sizeof(T)));
    if constexpr (kOverAligned)
      return static_cast<T*>(detail::aligned_heap_alloc(n * sizeof(T), alignof(T)));
    else
      return static_cast<T*>(::operator new(n * sizeof(T), kAlign));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) >= detail::kScratchFrom) {
      secure_wipe_block(p, n * sizeof(T));
      detail::scratch_free(p, n * sizeof(T));
    } else if constexpr (kOverAligned)
      detail::aligned_heap_free_wiped(p, n * sizeof(T), alignof(T));
    else
      free_wiped(p, n * sizeof(T), kAlign);
  }

  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) {
    return true;
  }
};

template <class T>
using WipingVector = std::vector<T, WipingAllocator<T>>;

}  // namespace morvat
