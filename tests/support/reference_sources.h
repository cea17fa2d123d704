#pragma once

// A slow, independent model of the sumcheck's polynomials for tests: any
// registry entry (PolyVariant) materialised as a plain vector of B256 row
// values, the multilinear fold by a challenge, and evaluation at a point. It
// shares no code with the sumcheck kernels: cells are lifted with the field's
// one-cell embeddings and packed coordinates come from the tower conversion.

#include <cstdint>
#include <span>
#include <vector>

#include "field/binary_field.h"
#include "program/poly_variant.h"

namespace morvat::test {

// Rows 0 .. rows - 1 of entry i of the list (a LinearCombination reads its
// members at the same rows). Bit cells are one when non-zero; a row a borrowed
// kind cannot serve (past a non-cyclic buffer, a cyclic kind of length 0)
// throws std::out_of_range; Strided rows past their buffer read zero.
std::vector<B256> reference_rows(std::span<const PolyVariant> sources, size_t i, uint64_t rows);

// new[j] = (1 + r) v[2j] + r v[2j + 1].
std::vector<B256> reference_fold(std::span<const B256> values, const B256& r);

// The multilinear extension of values (2^|point| of them) at point,
// coordinate k on bit k of the row index.
B256 reference_evaluate(std::span<const B256> values, std::span<const B256> point);

// eq(point, row) for every row of 2^|point|.
std::vector<B256> reference_eq_table(std::span<const B256> point);

// Coordinate j of a packed cell of `bits` bits: bit j of the tower form of
// its embedding.
unsigned reference_coordinate(unsigned bits, uint64_t cell, unsigned j);

}  // namespace morvat::test
