#pragma once

// The block sum of one source at a table's claim point: for a PolyVariant g,
// a block of c rows from row N (a multiple of c) and c weights w,
//
//   S = sum over j < c of w[j] f(N + j),
//
// f(t) the source's value at row t lifted into B256: Bit cells are one when
// their byte is non-zero, B8 .. B64 cells go through their embedding into
// B128, B128 cells fill the low half, B256 values stay as they are. Rows at or
// past a source's length read 0 for ExtSlice, PackedBit, Gathered, Strided
// and Column; Rotated wraps; Eq repeats past 2^|point| (only the rows' bits
// that have a coordinate count); LastRowAffine reads 1 there. The next-row
// kinds (ExtSliceNext, ColumnNext, PackedBitNext) and BitSum must cover every
// row they are asked for: a row past them, a Gathered index or Strided
// element past the data, a Rotated source of length 0 and a LinearCombination
// are internal faults.
//
// Values come in by value class: B256 slices and B128 cells (gathered in runs
// and lifted) are summed by the field's inner products, bit-valued kinds
// through the subset sums of the weights (no product at all), Eq and
// LastRowAffine in closed form.

#include <cstdint>
#include <mutex>
#include <span>

#include "field/b256_vector_ops.h"
#include "field/binary_field.h"
#include "program/poly_variant.h"
#include "table/internal/plane_sums.h"
#include "table/split_eq_weights.h"

namespace morvat {

// One block of one source: its first row and its length c.
struct BlockState {
  const PolyVariant* source = nullptr;
  uint64_t first_row = 0;
  uint64_t rows = 0;
};

// S for one weight table of block.rows entries, given flat and in pairs
// (the pairs are the flat table two at a time; a table of another length is
// an internal fault).
B256 evaluate_source_chunk(const BlockState& block, std::span<const B256Pair> pairs, std::span<const B256> flat);

// A claim point's weights as the block sums of one evaluation read them: the
// split, and the subset sums of its low table, built on first use by a
// bit-valued source and shared by every worker after.
class PointWeights {
 public:
  explicit PointWeights(const SplitEqWeights& split) : split_(split) {}
  PointWeights(const PointWeights&) = delete;
  PointWeights& operator=(const PointWeights&) = delete;

  const SplitEqWeights& split() const { return split_; }
  const detail::LowSubsetSums& low_sums() const;

 private:
  const SplitEqWeights& split_;
  mutable std::once_flag once_;
  mutable detail::LowSubsetSums sums_;
};

// Block i's sums, rows i c .. i c + c - 1: (S with low, S' with low_shifted
// when next is set, else 0), from one pass over the rows.
B256Pair block_sums(const PolyVariant& g, const PointWeights& w, uint64_t block, bool next);

// f(t) by the kind's rule above.
B256 source_row_value(const PolyVariant& g, uint64_t t);

}  // namespace morvat
