#pragma once

// Row-index clocks: key slots whose value is a function of the row index. A
// clock reads some bits of the row index as an integer v and stands for the
// B128 element whose tower-form bytes are v little-endian, so its value is the
// XOR of the tower basis elements T_j over the set bits j of v. Both kinds are
// linear over GF(2) in the row index, which the kernels use.

#include <cstdint>
#include <span>

#include "field/binary_field.h"

namespace morvat {

// The XOR of basis[j] over the set bits j of x (bits past the basis are
// dropped); 0 for x = 0.
B128 subspace_element(uint64_t x, std::span<const B128> basis);

// The element whose tower-form bytes are v little-endian, in polynomial form.
B128 row_index_value(uint64_t v);

// The bits of the row index a clock reads: (row >> shift) & mask.
struct RowClockBits {
  unsigned shift = 0;
  uint64_t mask = 0;
  uint64_t of(uint64_t row) const { return (row >> shift) & mask; }
};

// RowIndexLeBytes(n): the low min(n, 8) bytes; n = 0 reads nothing.
RowClockBits row_index_le_bytes_bits(uint64_t n);
// RowIndexByte(i): byte i; i >= 8 reads nothing.
RowClockBits row_index_byte_bits(uint64_t i);

}  // namespace morvat
