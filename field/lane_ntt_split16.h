#pragma once

// The B16 lane NTT of the univariate skip in split form, at the AVX2 level:
// a product by a fixed twiddle is four byte shuffles through nibble tables
// in place of carry-less products and their reductions. A block of rows of
// eight B16 lanes is held as 32-byte units of two rows (2q and 2q + 1):
// bytes 0..7 the low bytes of row 2q's lanes, 8..15 those of row 2q + 1,
// 16..31 the high bytes in the same order, so that one shuffle reads both
// low-byte nibble tables in one 128-bit half and both high-byte ones in the
// other. Layer 0 pairs the two rows of a unit; every higher layer pairs whole
// units. Only for the AVX2 level and above (`split16_available`); the lane
// driver keeps its other path below it.

#include <array>
#include <cstddef>
#include <cstdint>

#include "field/binary_field.h"

namespace morvat {

// The product x -> w x as four 32-byte shuffle tables (low-byte outputs in
// bytes 0..15, high-byte outputs in 16..31).
struct alignas(32) SplitMulTable16 {
  std::array<std::array<uint8_t, 32>, 4> t{};
};
SplitMulTable16 split_mul_table16(B16 w);
// The same tables for any GF(2)-linear map of 16-bit values, given by the
// images of the sixteen bits.
SplitMulTable16 split_linear_table16(const std::array<uint16_t, 16>& images);

bool split16_available();

// Rows 0 .. 2 units - 1 of 8 lanes each (PackedLanes<B16> order) into units.
void split16_from_rows(const B16* rows, size_t units, uint8_t* out);

// One layer on `units` units (a whole number of its blocks): block j (2^(i+1)
// rows) uses tables[j]. Forward: u += w v, then v += u; inverse: v += u, then
// u += w v.
void split16_layer(uint8_t* data, size_t units, uint32_t layer, const SplitMulTable16* tables, bool forward);

// The rows of `units` units (a multiple of 8) scattered lane by lane: lane l
// of row r to out[l stride + r].
void split16_to_lanes(const uint8_t* data, size_t units, B16* out, size_t stride);

namespace detail {
void split16_from_rows_avx2(const B16* rows, size_t units, uint8_t* out);
void split16_layer_avx2(uint8_t* data, size_t units, uint32_t layer, const SplitMulTable16* tables, bool forward);
void split16_to_lanes_avx2(const uint8_t* data, size_t units, B16* out, size_t stride);
}  // namespace detail

}  // namespace morvat
