#pragma once

// Whole packed cells as tower coordinates, for the skip kernels that spread
// many coordinates of one cell over lanes.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "program/poly_variant.h"

namespace morvat {

// The cell of a PackedBit source at `row` (of a PackedBitNext source at
// row + 1, the last row reading row 0) in tower coordinates: bit j is
// coordinate j, bits at or above the width zero. None for any other kind or a
// row at or past the source's length.
std::optional<uint64_t> column_cell_at(const PolyVariant& source, uint64_t row);

// column_cell_at for rows first .. first + count - 1 into out; false (out
// then undefined) where any of those rows cannot be read.
bool column_cells_at(const PolyVariant& source, uint64_t first, uint64_t count, uint64_t* out);

// The raw cell i (1 .. 16 bytes) of a column read as its field's word; i must
// be below the column's length. B128 cells give their low word only.
uint64_t column_word_at(const ColumnSlice& column, uint64_t i);

// Tower coordinates of a B8 .. B64 cell.
uint64_t packed_cell_to_tower(ColumnType type, uint64_t cell);

}  // namespace morvat
