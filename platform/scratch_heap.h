#pragma once

// The library's own heap for the blocks that pool tasks take and drop
// (per-task buffers, the pieces of a parallel step). The process heap keeps
// such blocks in one arena per worker thread, around the small blocks that
// stay, and raises its own thresholds for the larger ones: on 15 threads the
// example at 2^20 rows held 5 to 6 MB more resident than on one. Here every
// thread shares one heap of pages that the library maps: a freed block joins
// its free neighbours, any later block of any size can take it, and
// scratch_release() hands the free pages back to the system. The host's heap
// never sees these blocks.
//
// Nothing is wiped here: a container that holds secret material wipes its
// values before it frees them, as it does on the process heap.

#include <cstddef>
#include <limits>
#include <new>
#include <vector>

#include "platform/aligned_heap.h"

namespace morvat {

namespace detail {

// Blocks of kScratchFrom bytes or more come from the scratch heap, on a page
// boundary; below, the process heap serves them better (its per-thread caches
// of small blocks do not fragment it). From kScratchMapFrom on, a block takes
// a run of free pages the heap already maps when one holds it (pages a pass
// just freed), and is mapped on its own, and unmapped when freed, otherwise.
inline constexpr size_t kScratchFrom = size_t{4} << 10;
inline constexpr size_t kScratchMapFrom = size_t{256} << 10;

// A block of `bytes` (at least kScratchFrom) on a 4096-byte boundary.
// Throws std::bad_alloc when the system has no memory to map.
void* scratch_alloc(size_t bytes);
// Frees a block of scratch_alloc(bytes).
void scratch_free(void* p, size_t bytes) noexcept;

// Hands back the pages freed since the heap was busiest, when they are many:
// called before a large block is mapped, so that the resident set at the
// peak holds what is in use rather than what was.
void scratch_trim_idle() noexcept;

struct ScratchStats {
  size_t mapped_bytes = 0;  // the heap's mappings, blocks mapped on their own aside
  size_t used_bytes = 0;    // taken by live blocks, whole pages
  size_t free_runs = 0;     // runs of free pages between and around them
  size_t peak_bytes = 0;    // the most used since the free pages were last emptied
};
ScratchStats scratch_stats();

}  // namespace detail

// Hands the scratch heap's free pages back to the system: mappings with no
// live block go, and free runs inside the others are emptied. Called where a
// proof (or a stretch of it) ends, so that the blocks one phase dropped do
// not stay resident under the next, and nothing stays after the proof.
void scratch_release() noexcept;

// An allocator for per-task vectors: blocks of 4 KiB and more come from the
// scratch heap, smaller ones from the process heap (aligned by hand for the
// wider types, see aligned_heap.h). Elements are made as std::allocator
// makes them.
template <class T>
struct ScratchAllocator {
  using value_type = T;
  static constexpr bool kOverAligned = alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  static_assert(alignof(T) <= 4096);

  ScratchAllocator() = default;
  template <class U>
  ScratchAllocator(const ScratchAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes >= detail::kScratchFrom) return static_cast<T*>(detail::scratch_alloc(bytes));
    if constexpr (kOverAligned)
      return static_cast<T*>(detail::aligned_heap_alloc(bytes, alignof(T)));
    else
      return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes >= detail::kScratchFrom)
      detail::scratch_free(p, bytes);
    else if constexpr (kOverAligned)
      detail::aligned_heap_free(p, bytes, alignof(T));
    else
      ::operator delete(p, bytes);
  }

  template <class U>
  friend bool operator==(const ScratchAllocator&, const ScratchAllocator<U>&) noexcept {
    return true;
  }
};

template <class T>
using ScratchVector = std::vector<T, ScratchAllocator<T>>;

}  // namespace morvat
