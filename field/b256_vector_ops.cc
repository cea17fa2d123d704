/*
 * Folds table entries into running sums, multiplies across two bases, and scales chunked slices on
 * the worker pool.
 */
#include "field/b256_vector_ops.h"

#include <algorithm>

#include "field/mul_batch.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"

namespace morvat {

void accumulate_scaled_pair(PairAccumulator& acc, size_t i, const B256Pair& r) {
  // The table is a bare pointer, so the check must precede both reads.
  check_index(i, acc.entries);
  acc.acc0 += acc.table[i].first * r.first;
  acc.acc1 += acc.table[i].second * r.second;
}

B256 b256_mul_basis_changed(const B256& a_tower, const B256& b) {
  if (a_tower.is_zero()) return B256::zero();
  if (a_tower == B256::one()) return b;
  return tower_to_poly(a_tower) * b;
}

void mul_b256_slices_parallel(ChunkedB256Slice lo, ChunkedB256Slice hi, const B256& r, const B256& s) {
  if (lo.chunk == 0 || hi.chunk == 0) internal_fault("chunk size must be non-zero");
  // Rounds up: length 10 with chunk 4 gives 3 chunks, the last holding 2 entries.
  const size_t lo_chunks = (lo.length + lo.chunk - 1) / lo.chunk;
  const size_t hi_chunks = (hi.length + hi.chunk - 1) / hi.chunk;
  // Chunks beyond the shorter count stay untouched.
  const size_t pairs = std::min(lo_chunks, hi_chunks);
  // Copies keep the factors fixed even if r or s refers into a slice being overwritten.
  const B256 rr = r, ss = s;
  par::for_each_index(pairs, [&](size_t j) {
    const size_t lo_begin = j * lo.chunk, hi_begin = j * hi.chunk;
    const size_t lo_len = std::min(lo.chunk, lo.length - lo_begin);
    const size_t hi_len = std::min(hi.chunk, hi.length - hi_begin);
    if (hi_len < lo_len) internal_fault("index out of range: a hi chunk is shorter than its lo chunk");
    B256* l = lo.data + lo_begin;
    // hi must be filled first, since the next call overwrites lo in place.
    scale_b256_batch(l, rr, hi.data + hi_begin, lo_len);
    scale_b256_batch(l, ss, l, lo_len);
  });
}

}  // namespace morvat
