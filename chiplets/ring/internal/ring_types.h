#pragma once

// The record types the ring kernels' heads and row evaluators share.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/internal_fault.h"

namespace morvat::ring {

// The fifteen list-index words of one modular product (locate_layout's).
using ProductLayout = std::array<uint64_t, 15>;
// The carry, borrow, wrap-cell and range-borrow lists of one modular addition.
using ReductionGroup = std::array<uint64_t, 4>;

// A borrowed list of values of one form.
template <class V>
struct ValueList {
  const V* data = nullptr;
  size_t size = 0;
  const V& operator[](size_t i) const {
    check_index(i, size);
    return data[i];
  }
};

// One value list per slot list of a kernel.
template <class V>
using ListTable = std::span<const ValueList<V>>;

}  // namespace morvat::ring
