#pragma once

// One bit of a bit-readable registry entry at a row, for callers that walk
// bit columns row by row (the Keccak chiplet's skip kernel, its layout test).

#include <cstdint>
#include <optional>
#include <span>

#include "program/poly_variant.h"

namespace morvat {

// Bit Column and ColumnNext (a non-zero byte is one), PackedBit and
// PackedBitNext (the coordinate); rows wrap by the length, next kinds read
// row + 1. None for an index past the list or any other kind; a length of 0
// or a coordinate past the width is an internal fault.
std::optional<unsigned> column_bit_at(std::span<const PolyVariant> sources, uint64_t index, uint64_t row);

}  // namespace morvat
