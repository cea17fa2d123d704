#pragma once

// Heap blocks on a boundary above the heap's own, taken at the heap's own
// alignment and aligned here, the heap address kept just below the block.
// The heap's aligned allocation cuts each block out of a larger free one, so
// a freed block is too short for the next request of the same size: taken
// and freed a task, such blocks grew every pool worker's arena (4 to 6 MB on
// 15 threads, the example at 2^20 rows).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "platform/secure_wipe.h"

namespace morvat::detail {

// `align` is a power of two of at least 16, the heap's own alignment: the
// gap below the block then always holds the address.
inline void* aligned_heap_alloc(size_t bytes, size_t align) {
  if (bytes > std::numeric_limits<size_t>::max() - align) throw std::bad_alloc();
  unsigned char* raw = static_cast<unsigned char*>(::operator new(bytes + align));
  unsigned char* p = raw + (align - (reinterpret_cast<uintptr_t>(raw) & (align - 1)));
  std::memcpy(p - sizeof raw, &raw, sizeof raw);
  return p;
}

// Frees a block of aligned_heap_alloc(bytes, align).
inline void aligned_heap_free(void* p, size_t bytes, size_t align) noexcept {
  unsigned char* raw = nullptr;
  std::memcpy(&raw, static_cast<unsigned char*>(p) - sizeof raw, sizeof raw);
  ::operator delete(raw, bytes + align);
}

// As aligned_heap_free, the block wiped first (as secure_wipe_block), and the
// bytes around it too, so that the whole heap block goes back zeroed.
inline void aligned_heap_free_wiped(void* p, size_t bytes, size_t align) noexcept {
  unsigned char* q = static_cast<unsigned char*>(p);
  unsigned char* raw = nullptr;
  std::memcpy(&raw, q - sizeof raw, sizeof raw);
  secure_wipe_block(q, bytes);
  secure_wipe(raw, static_cast<size_t>(q - raw));
  secure_wipe(q + bytes, static_cast<size_t>(raw + bytes + align - (q + bytes)));
  ::operator delete(raw, bytes + align);
}

}  // namespace morvat::detail
