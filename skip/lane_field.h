#pragma once

// The lane fields of the skip column kernels (B16, B32, B64 and B128), as the
// kernels read cells and coefficients into them: a cell of a narrower column
// field through the subfield embedding compatible with the B128 embeddings,
// and a B256 value as its lane coordinates, the L-bit chunks of its tower
// form read in L: v = sum over j of c_j T_(L j), because T_(L j + i) =
// T_i T_(L j) and T_0 .. T_(L-1) span L.

#include <array>
#include <cstdint>
#include <optional>

#include "field/binary_field.h"
#include "program/column_type.h"
#include "skip/packable_field.h"

namespace morvat {

template <class L>
struct LaneFieldTraits {
  static constexpr uint64_t kBits = L::kBits;
  static constexpr uint64_t kLanes = PackedLanes<L>::kLanes;
  static constexpr uint64_t kCoordinates = 256 / L::kBits;
  static constexpr uint64_t kWordsPerPoint = (kCoordinates + kLanes - 1) / kLanes;
  // A block fills at least one packed element.
  static constexpr uint64_t kSmallestK = kLanes == 8 ? 3 : kLanes == 4 ? 2 : 1;
  static constexpr uint64_t kLargestK = L::kBits == 16 ? 16 : L::kBits == 32 ? 32 : 63;
};

// A lane coordinate vector: coordinate j sits in lane j mod W of word j / W.
template <class L>
using LaneCoordinates = std::array<PackedLanes<L>, LaneFieldTraits<L>::kWordsPerPoint>;

// The cell `word` of a column of type t in L; none for a type wider than L.
// Bit cells are one when non-zero.
template <class L>
std::optional<L> cell_to_lane(ColumnType t, uint64_t word_lo, uint64_t word_hi = 0);

// An element of L lifted into B256 (its B128 image, high half zero).
template <class L>
B256 lane_to_b256(L v);

// The lane coordinates of x (polynomial form); lanes past the coordinates zero.
template <class L>
LaneCoordinates<L> b256_lane_coordinates(const B256& x);

// x as an element of L when its tower form has no set bit at or past L's
// width; none otherwise.
template <class L>
std::optional<L> b256_to_lane(const B256& x);

// T_(L j) in polynomial form, j < 256 / L: the recombination basis.
template <class L>
std::array<B256, LaneFieldTraits<L>::kCoordinates> lane_coordinate_basis();

// B8 into B16: x goes to 0xce53.
B16 lift_b8_into_b16(uint8_t v);

}  // namespace morvat
