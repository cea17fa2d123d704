#pragma once

// Row-by-row reading of a table's column sources, as the LogUp helper values
// read them: every kind's value at one row lifted into B256. The hot kernels
// read the plain column kinds directly; this is the path for everything else
// and the reference the kernels are tested against.

#include <cstdint>

#include "field/binary_field.h"
#include "program/column_type.h"
#include "program/poly_variant.h"

namespace morvat {

// The raw cell of row `row` as a little-endian word of the type's width (a Bit
// cell as its byte); B128 cells are not words, see slice_cell_b128. A row at or
// past the slice is an internal fault.
uint64_t slice_word(const ColumnSlice& slice, uint64_t row);

// The cell lifted into B128: a Bit cell as one when its byte is non-zero (the
// one reading of Bit cells every reader shares), B8 .. B64 through their
// embeddings, B128 unchanged.
B128 slice_cell_b128(const ColumnSlice& slice, uint64_t row);

// Bit `bit` of the tower form of the packed cell (0 or 1).
uint64_t packed_bit_of(ColumnType width, uint64_t cell, uint32_t bit);

// The source's value at the row. A LinearCombination has no value of its own
// here, and a read outside the source's data is an internal fault.
B256 poly_value_at(const PolyVariant& source, uint64_t row);

}  // namespace morvat
