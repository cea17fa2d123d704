#pragma once

// A fixed array of lane pairs on 64-byte boundaries, so that a kernel's
// constants (alphas, powers) load as whole cache lines.

#include <cstddef>
#include <memory>
#include <new>
#include <span>

#include "field/b256_vector_ops.h"
#include "platform/internal_fault.h"

namespace morvat {

class PairBuffer {
 public:
  PairBuffer() = default;
  // n zero pairs.
  explicit PairBuffer(size_t n) : size_(n), data_(allocate(n)) {}

  PairBuffer(PairBuffer&&) noexcept = default;
  PairBuffer& operator=(PairBuffer&&) noexcept = default;

  size_t size() const { return size_; }
  B256Pair* data() { return data_.get(); }
  const B256Pair* data() const { return data_.get(); }
  B256Pair& operator[](size_t i) { return data_[i]; }
  const B256Pair& operator[](size_t i) const { return data_[i]; }
  // Bounds-checked: an index at or past the end is an internal fault.
  const B256Pair& at(size_t i) const {
    check_index(i, size_);
    return data_[i];
  }
  std::span<const B256Pair> span() const { return {data_.get(), size_}; }

 private:
  static constexpr std::align_val_t kAlign{64};
  struct Free {
    void operator()(B256Pair* p) const { ::operator delete[](p, kAlign); }
  };
  static std::unique_ptr<B256Pair[], Free> allocate(size_t n) {
    if (n == 0) return nullptr;
    B256Pair* p = static_cast<B256Pair*>(::operator new[](n * sizeof(B256Pair), kAlign));
    for (size_t i = 0; i < n; ++i) new (p + i) B256Pair{};
    return std::unique_ptr<B256Pair[], Free>(p);
  }

  size_t size_ = 0;
  std::unique_ptr<B256Pair[], Free> data_;
};

}  // namespace morvat
