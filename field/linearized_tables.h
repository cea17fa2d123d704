#pragma once

// Tables for fixed GF(2)-linear maps over B256 and for Frobenius powers, and
// the split of a B256 into its two B128 coordinates. Failures of these
// routines are reported under the component "linearized".

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "field/binary_field.h"
#include "platform/prover_error.h"
#include "platform/result.h"

namespace morvat {

// A fixed linear combination of up to 256 values, applied one byte of the
// coefficient bits at a time: table p, entry j, is the sum of the values 8p + b
// over the set bits b of j (32 tables of 256 values, 256 KiB).
struct ByteSlicedTable {
  std::vector<std::array<B256, 256>> tables;

  // The sum of the values whose coefficient bit is set; bit 8p + b of the
  // combination is bit b of mask[p]. The lookups are indexed by the mask.
  B256 apply(const std::array<uint8_t, 32>& mask) const {
    B256 acc;
    for (size_t p = 0; p < tables.size(); ++p) acc += tables[p][mask[p]];
    return acc;
  }
};

// Builds the tables from the first n values: G = n / 8 tables when n < 256,
// else 32; the tables from G on stay zero. Reading past the slice is an
// internal fault.
ByteSlicedTable build_byte_sliced_table(std::span<const B256> values, size_t n);

// For each index a in [start, end) (a < 256, else an internal fault): base
// plus table[i] over the set tower bits i of the polynomial-form unit e_a
// (bit a of the 256-bit polynomial form), i below 256 and the table's length.
// With table[i] = L(T_i) these are base + L(e_a): the rows of L in
// polynomial coordinates.
Result<std::vector<B256>> linearized_basis_images(const B256& base, std::span<const B256> table, size_t start,
                                                  size_t end);

// Frobenius powers: z^(2^j) for z = c0 + c1 t is
// c0^(2^j) + c1^(2^j) (t + frob_t[j]), and c^(2^j) for c in B128 is the sum of
// frob_basis[c'][j] over the set bits c' of c.
struct LinearizedTables {
  uint8_t ready = 0;
  B256 t;
  // Entry j: t^(2^j) + t, the sum of K^(2^i) over i < j.
  std::array<B128, 128> frob_t{};
  // Table c, entry j: (x^c)^(2^j) in polynomial form (256 KiB).
  std::vector<std::array<B128, 128>> frob_basis;

  // c^(2^j) for j < 128, from the tables.
  B128 frobenius(B128 c, size_t j) const;
  // z^(2^j) for j < 128, from the tables.
  B256 frobenius(const B256& z, size_t j) const;
};

Result<LinearizedTables> build_linearized_tables();

// The B128 coordinates (c0, c1) of c0 + c1 t, read back from its 32 bytes.
Result<std::pair<B128, B128>> split_b256_into_b128(const B256& v);

// split_b256_into_b128 over a slice, stopping at the first error.
Result<std::vector<std::pair<B128, B128>>> narrow_elements_to_b128(std::span<const B256> values);

}  // namespace morvat
