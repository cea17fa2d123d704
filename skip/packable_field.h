#pragma once

// Lane fields packed W to an element, one column (or one bit plane) per lane:
// B8 16 lanes and B16 8 lanes in 16 bytes, B32 4 and B64 2 in 16 bytes, B128 4
// in 64 bytes. Lane l is the l-th element in memory order. The skip extends
// and multiplies whole packed elements; lanes never mix.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "field/binary_field.h"

namespace morvat {

template <class F>
struct PackableField;

template <class F>
struct alignas(sizeof(F) * (F::kBits == 128 ? 4 : 128 / F::kBits)) PackedLanes {
  static constexpr size_t kLanes = F::kBits == 128 ? 4 : 128 / F::kBits;
  std::array<F, kLanes> lane{};

  friend constexpr bool operator==(const PackedLanes&, const PackedLanes&) = default;
  friend constexpr PackedLanes operator+(const PackedLanes& a, const PackedLanes& b) {
    PackedLanes r;
    for (size_t l = 0; l < kLanes; ++l) r.lane[l] = a.lane[l] + b.lane[l];
    return r;
  }
  constexpr PackedLanes& operator+=(const PackedLanes& b) {
    for (size_t l = 0; l < kLanes; ++l) lane[l] = lane[l] + b.lane[l];
    return *this;
  }
};
static_assert(sizeof(PackedLanes<B8>) == 16 && sizeof(PackedLanes<B16>) == 16 && sizeof(PackedLanes<B32>) == 16 &&
              sizeof(PackedLanes<B64>) == 16 && sizeof(PackedLanes<B128>) == 64);

template <class F>
struct PackableField {
  using Element = F;
  using PackedElement = PackedLanes<F>;
  static constexpr size_t kLanes = PackedLanes<F>::kLanes;

  // Lane l of element i goes to output[l stride + i] for i < count and every
  // lane. A stride below count ("PackableField::unpack_transposed: lanes
  // overlap"), or a write past the output, is an internal fault.
  static void unpack_transposed(const PackedLanes<F>* elements, size_t count, std::span<F> output, size_t stride);
};

}  // namespace morvat
