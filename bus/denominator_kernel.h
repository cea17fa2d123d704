#pragma once

// The row kernel of the LogUp denominators: gamma + key of one endpoint over a
// run of rows, with the key's slots sorted by how they are read.
//
// A slot whose value is linear over GF(2) in a word of the row (a B8 .. B64
// cell, a packed bit, a row-index clock; a Bit cell, one where non-zero) is
// read through byte tables: coefficient x value = XOR over the word's bytes
// of table[byte], the tables built once per endpoint from the coefficient and
// the images of the word's bits. Every other slot (B128 cells, B256 slices, the generic row
// reader) lifts its values into B256 a block at a time and scales them by
// its coefficient with the field's batch product.

#include <cstdint>
#include <span>
#include <vector>

#include "bus/rank_clock.h"
#include "bus/row_index_clock.h"
#include "field/binary_field.h"
#include "program/poly_variant.h"

namespace morvat {

struct DenominatorPlan {
  // A slot read as a word of at most 8 bytes: a cell of `column`, or
  // bits.of(row) for a row-index clock (column.data is null).
  struct WordSlot {
    ColumnSlice column;
    RowClockBits bits;
    unsigned bytes = 0;        // tables in use; the word's higher bytes are zero
    std::vector<B256> tables;  // 256 per byte: table b maps byte b of the word
  };
  // coefficient x the source's value, the values lifted a block at a time.
  struct ScaledSlot {
    enum class Read : uint8_t { B128Cells, Ext, General };
    Read read;
    const void* data;  // the cells (all but General)
    uint64_t len;
    const PolyVariant* source;  // General
    B256 coefficient;
  };
  // An EmitRank slot: coefficient x the rank clock; the clock is checked for
  // the table's height by whoever adds it.
  struct RankSlot {
    const RankClock* clock;
    B256 coefficient;
  };

  // gamma + tag term + the constant slots.
  B256 constant;
  std::vector<WordSlot> words;
  std::vector<ScaledSlot> scaled;
  std::vector<RankSlot> ranks;

  // Adds coefficient x the value of the source to the plan, in the slot kind
  // that reads it fastest. `rows` is the table height (it bounds the bits a
  // row-index clock can see).
  void add_column(const PolyVariant& source, const B256& coefficient);
  void add_row_clock(RowClockBits bits, const B256& coefficient, uint64_t rows);
};

// out[i] = the plan's denominator at row r0 + i. A slot whose data ends before
// the last row is an internal fault.
void fill_denominator_chunk(const DenominatorPlan& plan, uint64_t r0, std::span<B256> out);

// a x b for b in the B128 subfield: two B128 products.
inline B256 mul_by_b128(const B256& a, const B128& b) { return {a.c0 * b, a.c1 * b}; }

}  // namespace morvat
