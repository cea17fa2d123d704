#pragma once

// Weighted sums of many B16 value runs in split form, at the AVX2 level: for
// each run t a fixed GF(2)-linear map M_t of 16-bit values (a product by a
// weight, optionally followed by a fixed basis change) is applied through
// four byte shuffles of nibble tables, and the images are summed into an
// accumulator. Sixteen values make a unit of 32 bytes: bytes 0..15 their low
// bytes, 16..31 their high bytes (the unit of field/lane_ntt_split16.h). The
// nibble indices of a run depend only on its values, so they are made once
// and read by every map applied to the run. Only for the AVX2 level and above
// (`split16_available`); callers keep their other path below it.

#include <cstddef>
#include <cstdint>

#include "field/binary_field.h"
#include "field/lane_ntt_split16.h"

namespace morvat {

// Bytes of the shuffle indices of one unit.
inline constexpr size_t kSplit16IndexBytes = 128;

// The shuffle indices of `units` units of values (16 units values, in
// order): 128 bytes a unit.
void split16_weight_indices(const B16* values, size_t units, uint8_t* out);

// For each map j < maps: acc + j acc_stride (units x 32 bytes) += the sum
// over t < count of M_(t, j)(run t), run t's indices at indices + t stride,
// M_(t, j) given by tables[t][j]. The `ahead_bytes` at `ahead` (the tables
// of the next call, say) are fetched into the cache meanwhile; they are not
// read.
void split16_weigh(uint8_t* acc, size_t acc_stride, size_t maps, const uint8_t* indices, size_t stride,
                   const SplitMulTable16* const* tables, size_t count, size_t units, const void* ahead = nullptr,
                   size_t ahead_bytes = 0);

// The same for `blocks` sets of runs at once, each with its accumulators
// (acc[b]) and its runs' indices (indices[b], runs t at + t stride), all
// weighted by the same maps: each map's tables are read once for all the
// sets.
inline constexpr size_t kSplit16MaxBlocks = 4;
void split16_weigh_blocks(uint8_t* const* acc, size_t blocks, size_t acc_stride, size_t maps,
                          const uint8_t* const* indices, size_t stride, const SplitMulTable16* const* tables,
                          size_t count, size_t units, const void* ahead = nullptr, size_t ahead_bytes = 0);

// The values of `units` units, in order: value i of the run to out[i stride].
void split16_units_to_values(const uint8_t* units, size_t count, uint16_t* out, size_t stride);

namespace detail {
void split16_weight_indices_avx2(const B16* values, size_t units, uint8_t* out);
void split16_weigh_avx2(uint8_t* const* acc, size_t blocks, size_t acc_stride, size_t maps,
                        const uint8_t* const* indices, size_t stride, const SplitMulTable16* const* tables,
                        size_t count, size_t units, const void* ahead, size_t ahead_bytes);
void split16_units_to_values_avx2(const uint8_t* units, size_t count, uint16_t* out, size_t stride);
}  // namespace detail

}  // namespace morvat
