#pragma once

// Heap storage for large arrays of plain values (tree nodes, codeword
// cosets) that are written in full right after they are allocated: nothing
// is zeroed first. Blocks of 4 KiB or more come from the scratch heap (see
// platform/scratch_heap.h); those of 256 KiB or more are mapped on their own
// and go back to the system when they are freed; those of 4 MiB or more are placed
// on 2 MiB boundaries and marked for transparent huge pages, so that first
// touch costs one page fault per 2 MiB instead of one per 4 KiB. An array that will
// hold trace or mask material is made with kWipeOnRelease: its values are
// wiped before the block goes back to the heap or the system.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/internal_fault.h"
#include "platform/secure_wipe.h"

namespace morvat {

namespace detail {
void* large_alloc(size_t bytes, size_t& reserved);
void large_free(void* p, size_t reserved) noexcept;
// The block size large_alloc reserves for a request of `bytes`.
size_t large_reserved(size_t bytes) noexcept;
}  // namespace detail

template <class T>
class LargeArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  enum Release : uint8_t { kFreeOnRelease, kWipeOnRelease };

  LargeArray() = default;
  // n values, uninitialised.
  explicit LargeArray(size_t n, Release release = kFreeOnRelease) : size_(n), wipe_(release == kWipeOnRelease) {
    if (n != 0) data_ = static_cast<T*>(detail::large_alloc(bytes_for(n), reserved_));
  }
  LargeArray(const LargeArray& o) : LargeArray(o.size_, o.wipe_ ? kWipeOnRelease : kFreeOnRelease) {
    if (size_ != 0) std::memcpy(data_, o.data_, size_ * sizeof(T));
  }
  LargeArray(LargeArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        reserved_(std::exchange(o.reserved_, 0)),
        wipe_(o.wipe_) {}
  LargeArray& operator=(LargeArray o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(reserved_, o.reserved_);
    std::swap(wipe_, o.wipe_);
    return *this;
  }
  ~LargeArray() {
    if (data_ == nullptr) return;
    // The values are all that was ever written; the rest of the block was
    // never touched, and wiping it would only fault its pages in.
    if (wipe_) secure_wipe_block(data_, size_ * sizeof(T));
    detail::large_free(data_, reserved_);
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  std::span<T> span() { return {data_, size_}; }
  std::span<const T> span() const { return {data_, size_}; }
  operator std::span<T>() { return span(); }
  operator std::span<const T>() const { return span(); }

 private:
  static size_t bytes_for(size_t n);

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t reserved_ = 0;
  bool wipe_ = false;
};

template <class T>
size_t LargeArray<T>::bytes_for(size_t n) {
  if (n > SIZE_MAX / sizeof(T)) internal_fault("capacity overflow");
  return n * sizeof(T);
}

// Blocks taken where LargeArray takes them: a vector of 256 KiB or more is
// mapped on its own and goes back to the system when it is freed, so the
// heap never keeps it resident (nor moves its thresholds for it). As in a
// LargeArray, an element made without a value is left as the storage holds
// it: every user writes the values before it reads them, so a resize never
// sweeps the block first, on one thread.
template <class T>
struct LargeAllocator {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}
  template <class U>
  void construct(U*) noexcept {}
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) internal_fault("capacity overflow");
    size_t reserved = 0;
    return static_cast<T*>(detail::large_alloc(n * sizeof(T), reserved));
  }
  void deallocate(T* p, size_t n) noexcept { detail::large_free(p, detail::large_reserved(n * sizeof(T))); }
  template <class U>
  friend bool operator==(const LargeAllocator&, const LargeAllocator<U>&) noexcept {
    return true;
  }
};

template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

}  // namespace morvat
