/*
 * Checks arguments and kernel availability before handing split-form work to the AVX2 routines,
 * which are the sole implementation called here. Values are first turned into index vectors, those
 * are weighed through map tables into accumulators, and the accumulated units are converted back
 * to 16-bit values.
 */
#include "field/split16_weights.h"

#include "platform/internal_fault.h"

namespace morvat {

void split16_weight_indices(const B16* values, size_t units, uint8_t* out) {
  if (!split16_available()) internal_fault("split16 kernels below the AVX2 level");
  detail::split16_weight_indices_avx2(values, units, out);
}

void split16_weigh(uint8_t* acc, size_t acc_stride, size_t maps, const uint8_t* indices, size_t stride,
                   const SplitMulTable16* const* tables, size_t count, size_t units, const void* ahead,
                   size_t ahead_bytes) {
  // A single block is the case blocks = 1, so the addresses of the two parameters serve as
  // one-element arrays.
  split16_weigh_blocks(&acc, 1, acc_stride, maps, &indices, stride, tables, count, units, ahead, ahead_bytes);
}

void split16_weigh_blocks(uint8_t* const* acc, size_t blocks, size_t acc_stride, size_t maps,
                          const uint8_t* const* indices, size_t stride, const SplitMulTable16* const* tables,
                          size_t count, size_t units, const void* ahead, size_t ahead_bytes) {
  if (!split16_available()) internal_fault("split16 kernels below the AVX2 level");
  if (blocks == 0 || blocks > kSplit16MaxBlocks) internal_fault("split16_weigh: a block count outside 1 .. 4");
  // The stride matters only between sources, so a single one may pass any value.
  if (count > 1 && stride < units * kSplit16IndexBytes) internal_fault("split16_weigh: overlapping index runs");
  // Each map's accumulator takes 32 bytes a unit: with 4 units and several maps, acc_stride must
  // be at least 128.
  if (maps > 1 && acc_stride < 32 * units) internal_fault("split16_weigh: overlapping accumulators");
  // Without an ahead pointer its length is meaningless, so it is forced to zero.
  if (ahead == nullptr) ahead_bytes = 0;
  detail::split16_weigh_avx2(acc, blocks, acc_stride, maps, indices, stride, tables, count, units, ahead,
                             ahead_bytes);
}

void split16_units_to_values(const uint8_t* units, size_t count, uint16_t* out, size_t stride) {
  if (!split16_available()) internal_fault("split16 kernels below the AVX2 level");
  if (stride == 0) internal_fault("split16_units_to_values: a zero stride");
  detail::split16_units_to_values_avx2(units, count, out, stride);
}

}  // namespace morvat
