#pragma once

// Narrow columns sharing one committed polynomial: every column gets a bit
// position b inside a lane of 32, 64 or 128 bits, and the lane of a row is
// the sum over the columns of their cell, lifted into the lane field, times
// c_w(b), the lane-field element whose B128 image is the tower basis element
// T_b. All lifts are restrictions of the embeddings into B128, so the B128
// image of a lane is sum e(cell) T_b whatever the lane width: the width
// changes the cost, never the value.
//
// Also here: the typed column readers into B32 and B64 lanes, the 64 x 64 bit
// matrix transpose, and the bit-column accessor of an expanded column group.

#include <array>
#include <cstdint>
#include <span>

#include "field/binary_field.h"
#include "field/subfield_embedding.h"
#include "platform/result.h"

namespace morvat {

// One column placed in a lane at a bit position below the lane width.
struct LaneTerm {
  ColumnCells column;
  uint64_t position = 0;
};

// out[i] = the cell of row first_row + i lifted into B32 lanes: Bit cells as 0
// or 1, B8 and B16 by the lifts sending x to 0xa2e260ca and 0x678529be, B32
// copied. A B64 or B128 column is Invariant "ms03", nothing written. A row
// range past the column is an internal fault.
Status read_rows_b32(const ColumnCells& column, uint64_t first_row, std::span<uint32_t> out);
// The same into B64 lanes: B8, B16 and B32 by the lifts sending x to
// 0xba4f3cd82801769c, 0xa33f27e8140794f9 and 0xfb3b2887e54229f5, B64 copied;
// only B128 is "ms03".
Status read_rows_b64(const ColumnCells& column, uint64_t first_row, std::span<uint64_t> out);

// out[i] = the packed lane of row first_row + i. Every position is checked
// before anything is written (one at or past the lane width is Invariant
// "ms03"); a column wider than the lane is the reader's "ms03", with the
// chunk in progress left partly summed. Rows go 1024 at a time through a
// stack scratch.
Status pack_lane_terms_b32(std::span<const LaneTerm> terms, uint64_t first_row, std::span<uint32_t> out);
Status pack_lane_terms_b64(std::span<const LaneTerm> terms, uint64_t first_row, std::span<uint64_t> out);
Status pack_lane_terms_b128(std::span<const LaneTerm> terms, uint64_t first_row, std::span<B128> out);

// c_w(b): row b of TOWER_TO_B32, TOWER_TO_B64 and TOWER_TO_POLY.
uint32_t lane_position_b32(uint64_t b);
uint64_t lane_position_b64(uint64_t b);
B128 lane_position_b128(uint64_t b);

// In place: afterwards bit j of word i is the former bit i of word j.
void transpose_bit_matrix_64(std::span<uint64_t, 64> matrix);

// A range of virtual columns (the circuit builder's ColRange).
struct ColRange {
  uint64_t start = 0;
  uint64_t len = 0;

  // start + i; i at or past len is an internal fault ("ColRange::at out of
  // range").
  uint64_t at(uint64_t i) const;
  uint64_t end() const { return start + len; }
  friend bool operator==(const ColRange&, const ColRange&) = default;
};

// A group of physical columns expanded into bits, as the circuit builder
// declares it: the bits of column i are bits_per_column virtual columns from
// bit_start + i * bits_per_column on.
struct Packed {
  uint64_t bit_start = 0;
  uint64_t bit_count = 0;  // count * bits_per_column
  uint64_t first_column = 0;
  uint64_t count = 0;
  uint64_t bits_per_column = 0;  // 32 for B32 columns, 64 for B64 columns

  // The bit columns of column i; i >= count is the internal fault "Packed::bits
  // out of range".
  ColRange bits(uint64_t i) const;
  friend bool operator==(const Packed&, const Packed&) = default;
};

}  // namespace morvat
