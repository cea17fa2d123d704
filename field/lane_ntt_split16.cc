/*
 * Builds the nibble tables that turn a product by a fixed B16 into byte shuffles, and checks level
 * and shape before entering the AVX2 kernels. Rows are converted to units, pass through the layers
 * with one table set per block, and are then scattered to lanes.
 */
#include "field/lane_ntt_split16.h"

#include "field/dispatch.h"
#include "platform/internal_fault.h"

namespace morvat {

SplitMulTable16 split_linear_table16(const std::array<uint16_t, 16>& images) {
  // Every nibble value's image from the images of its bits.
  uint16_t nib[4][16] = {};
  for (unsigned q = 0; q < 4; ++q)
    for (unsigned v = 1; v < 16; ++v) {
      const unsigned low = v & (0u - v);
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(low));
      // v ^ low is smaller than v, so its entry is ready: v = 6 gives low = 2, bit = 1 and
      // nib[q][6] = nib[q][4] ^ images[4 * q + 1].
      nib[q][v] = static_cast<uint16_t>(nib[q][v ^ low] ^ images[4 * q + bit]);
    }
  // Table m serves, in its low half, nibble m of the low byte's output and,
  // in its high half, the nibble that the same shuffle index reads there.
  static constexpr unsigned kLowNibble[4] = {0, 1, 2, 3};
  static constexpr unsigned kHighNibble[4] = {2, 3, 0, 1};
  SplitMulTable16 t;
  for (unsigned m = 0; m < 4; ++m)
    for (unsigned v = 0; v < 16; ++v) {
      t.t[m][v] = static_cast<uint8_t>(nib[kLowNibble[m]][v]);
      t.t[m][16 + v] = static_cast<uint8_t>(nib[kHighNibble[m]][v] >> 8);
    }
  return t;
}

SplitMulTable16 split_mul_table16(B16 w) {
  std::array<uint16_t, 16> images;
  // Multiplying by w is linear over XOR, so the products with the sixteen single bits determine
  // it.
  for (unsigned i = 0; i < 16; ++i) images[i] = (w * B16{static_cast<uint16_t>(1u << i)}).v;
  return split_linear_table16(images);
}

bool split16_available() { return kernels().level >= KernelLevel::Avx2; }

void split16_from_rows(const B16* rows, size_t units, uint8_t* out) {
  if (!split16_available()) internal_fault("split16 kernels below the AVX2 level");
  detail::split16_from_rows_avx2(rows, units, out);
}

void split16_layer(uint8_t* data, size_t units, uint32_t layer, const SplitMulTable16* tables, bool forward) {
  if (!split16_available()) internal_fault("split16 kernels below the AVX2 level");
  // From layer 1 up a block is 2^layer units: layer 2 pairs 2 units with 2, so units must be a
  // multiple of 4.
  if (layer > 0 && units % (size_t{1} << layer) != 0) internal_fault("split16_layer: a partial block");
  detail::split16_layer_avx2(data, units, layer, tables, forward);
}

void split16_to_lanes(const uint8_t* data, size_t units, B16* out, size_t stride) {
  if (!split16_available()) internal_fault("split16 kernels below the AVX2 level");
  // Eight units are 16 rows, one full store per lane; a smaller stride would make neighbouring
  // lanes overwrite each other.
  if (units % 8 != 0 || stride < 2 * units) internal_fault("split16_to_lanes: a partial run or overlapping lanes");
  detail::split16_to_lanes_avx2(data, units, out, stride);
}

}  // namespace morvat
