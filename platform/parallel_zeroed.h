#pragma once

// Growing a large vector without the caller taking every page fault of its
// new block one after another: the fresh storage is first touched on the
// pool, then the elements are made in storage that is already resident.

#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>

#include "platform/parallel.h"

namespace morvat::par {

// Whether V's resize value-initialises what it adds: its allocator has no
// construct() of its own, so the standard one zeroes trivial elements. An
// allocator whose construct() leaves the storage as it is (LargeVector's)
// does not.
template <class V>
inline constexpr bool kResizeZeroes = !requires(typename V::allocator_type& a, typename V::value_type* p) {
  a.construct(p);
};

// Grows v to n elements, the new ones zero; the element type must be
// trivially copyable with all-zero bytes as its zero value.
template <class V>
void resize_zeroed(V& v, size_t n) {
  using T = typename V::value_type;
  static_assert(std::is_trivially_copyable_v<T>);
  constexpr size_t kTouchPiece = size_t{1} << 20;
  constexpr size_t kPage = 4096;
  const size_t old = v.size();
  if (n > old && (n - old) * sizeof(T) >= 2 * kTouchPiece) {
    v.reserve(n);
    // Raw storage past the end: no element lives there until the resize.
    unsigned char* fresh = reinterpret_cast<unsigned char*>(v.data()) + old * sizeof(T);
    if constexpr (kResizeZeroes<V>) {
      // One store a page takes its fault (and the kernel's zeroing) on the
      // pool; the resize then writes the zeros once, over resident pages.
      volatile unsigned char* touch = fresh;
      for_each_chunk((n - old) * sizeof(T), kTouchPiece, [&](size_t lo, size_t hi) {
        for (size_t at = lo; at < hi; at += kPage) touch[at] = 0;
        touch[hi - 1] = 0;
      });
    } else {
      for_each_chunk((n - old) * sizeof(T), kTouchPiece,
                     [&](size_t lo, size_t hi) { std::memset(fresh + lo, 0, hi - lo); });
    }
  }
  v.resize(n);
  if constexpr (!kResizeZeroes<V>) {
    // Below the pool's size the resize left the grown part as it was.
    if (n > old && (n - old) * sizeof(T) < 2 * kTouchPiece)
      std::memset(static_cast<void*>(v.data() + old), 0, (n - old) * sizeof(T));
  }
}

// A copy of the values in a vector of type V, its storage touched as
// resize_zeroed's and filled in parallel pieces.
template <class V, class T>
V copy_values(std::span<const T> values) {
  static_assert(std::is_trivially_copyable_v<T>);
  V out;
  resize_zeroed(out, values.size());
  for_each_chunk(values.size(), 16384, [&](size_t lo, size_t hi) {
    std::memcpy(out.data() + lo, values.data() + lo, (hi - lo) * sizeof(T));
  });
  return out;
}

}  // namespace morvat::par
