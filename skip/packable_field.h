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
#include "field/clmul.h"

namespace morvat {

template <class F>
struct PackableField;

template <class F>
struct alignas(sizeof(F) * (F::kBits == 128 ? 4 : 128 / F::kBits)) Packed {
  static constexpr size_t kLanes = F::kBits == 128 ? 4 : 128 / F::kBits;
  std::array<F, kLanes> lane{};

  friend constexpr bool operator==(const Packed&, const Packed&) = default;
  friend constexpr Packed operator+(const Packed& a, const Packed& b) {
    Packed r;
    for (size_t l = 0; l < kLanes; ++l) r.lane[l] = a.lane[l] + b.lane[l];
    return r;
  }
  constexpr Packed& operator+=(const Packed& b) {
    for (size_t l = 0; l < kLanes; ++l) lane[l] = lane[l] + b.lane[l];
    return *this;
  }
};
static_assert(sizeof(Packed<B8>) == 16 && sizeof(Packed<B16>) == 16 && sizeof(Packed<B32>) == 16 &&
              sizeof(Packed<B64>) == 16 && sizeof(Packed<B128>) == 64);

namespace detail {

// Residues modulo x^8 + x^4 + x^3 + x + 1 of n x^8 and n x^12 for a nibble n:
// a carry-less byte product reduces to its low byte plus one entry of each.
inline constexpr std::array<uint8_t, 16> kB8ReduceX8 = {0x00, 0x1b, 0x36, 0x2d, 0x6c, 0x77, 0x5a, 0x41,
                                                        0xd8, 0xc3, 0xee, 0xf5, 0xb4, 0xaf, 0x82, 0x99};
inline constexpr std::array<uint8_t, 16> kB8ReduceX12 = {0x00, 0xab, 0x4d, 0xe6, 0x9a, 0x31, 0xd7, 0x7c,
                                                         0x2f, 0x84, 0x62, 0xc9, 0xb5, 0x1e, 0xf8, 0x53};

constexpr uint8_t b8_reduce_nibbles(uint64_t p) {
  return static_cast<uint8_t>((p & 0xff) ^ kB8ReduceX8[(p >> 8) & 0xf] ^ kB8ReduceX12[(p >> 12) & 0xf]);
}

}  // namespace detail

// The B8 lane product: carry-less product, nibble-table reduction.
constexpr B8 b8_mul_nibble(B8 a, B8 b) { return {detail::b8_reduce_nibbles(clmul64(a.v, b.v).lo)}; }
constexpr B8 b8_mul_nibble_portable(B8 a, B8 b) {
  return {detail::b8_reduce_nibbles(clmul64_portable(a.v, b.v).lo)};
}

template <class F>
struct PackableField {
  using Element = F;
  using PackedElement = Packed<F>;
  static constexpr size_t kLanes = Packed<F>::kLanes;

  // Lane l of element i goes to output[l stride + i] for i < count and every
  // lane. A stride below count ("PackableField::unpack_transposed: lanes
  // overlap"), or a write past the output, is an internal fault.
  static void unpack_transposed(const Packed<F>* elements, size_t count, std::span<F> output, size_t stride);
};

}  // namespace morvat
