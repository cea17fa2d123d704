#pragma once

// Small B256 routines shared by the eq tables, the outer statement and the
// ring chiplet kernels.

#include <cstddef>
#include <utility>

#include "field/binary_field.h"

namespace morvat {

using B256Pair = std::pair<B256, B256>;

// A B256Pair as a wide kernel returns it: aligned to 16 only (see B256Out).
struct B256PairOut {
  B256Out first;
  B256Out second;

  static B256PairOut of(const B256Pair& v) { return {B256Out::of(v.first), B256Out::of(v.second)}; }
  B256Pair value() const { return {first.value(), second.value()}; }
};

// acc0 += table[i].first * r.first, acc1 += table[i].second * r.second over a
// borrowed table of pairs.
struct PairAccumulator {
  B256 acc0;
  B256 acc1;
  const B256Pair* table = nullptr;
  size_t entries = 0;
};

// An index at or past the table's end is an internal fault.
void accumulate_scaled_pair(PairAccumulator& acc, size_t i, const B256Pair& r);

// TOWER_TO_POLY(a) * b for a in tower form and b in polynomial form; zero and
// one skip the conversion.
B256 b256_mul_basis_changed(const B256& a_tower, const B256& b);

// A slice handed out in chunks of `chunk` entries.
struct ChunkedB256Slice {
  B256* data = nullptr;
  size_t length = 0;
  size_t chunk = 0;
};

// For every position k of every chunk pair j: hi[k] = lo[k] r, then
// lo[k] = lo[k] s. Chunk pairs run in parallel on the worker pool. A zero
// chunk size, or a hi chunk shorter than its lo chunk, is an internal fault.
void mul_b256_slices_parallel(ChunkedB256Slice lo, ChunkedB256Slice hi, const B256& r, const B256& s);

}  // namespace morvat
