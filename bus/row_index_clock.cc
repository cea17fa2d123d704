/*
 * Maps row-index bits to field elements and works out which bits each clock kind reads.
 */
#include "bus/row_index_clock.h"

#include "field/tower_basis.h"

namespace morvat {

B128 subspace_element(uint64_t x, std::span<const B128> basis) {
  B128 acc{};
  for (size_t j = 0; j < basis.size() && j < 64; ++j)
    if ((x >> j) & 1) acc += basis[j];
  return acc;
}

B128 row_index_value(uint64_t v) { return tower_to_poly(B128{v, 0}); }

RowClockBits row_index_le_bytes_bits(uint64_t n) {
  if (n == 0) return {0, 0};
  // Handled apart because a shift by 64 is undefined; n = 2 takes the last line and gives 0xffff.
  if (n >= 8) return {0, ~uint64_t{0}};
  return {0, (uint64_t{1} << (8 * n)) - 1};
}

RowClockBits row_index_byte_bits(uint64_t i) {
  if (i >= 8) return {0, 0};
  // For i = 1, row 0x1234 reads as 0x12.
  return {static_cast<unsigned>(8 * i), 0xff};
}

}  // namespace morvat
