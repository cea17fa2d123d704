#pragma once

// A table's sources at its claim point, one source at a time: for a source
// with lifted row values f (table/block_sums.h) and the point's row weights
// W(x) = low[x mod c] high[x div c] over the table's N = c r rows,
//
//   value      = sum over x < N of f(x) W(x),
//   next value = sum over x < N of f((x + 1) mod N) W(x)
//              = sum over y of f(y) W((y - 1) mod N),
//
// the source read one row ahead with wrap-around over the N rows. Sums are
// B256 sums, so no value depends on how the work is split or on the thread
// count. Sources run in parallel, and each source's blocks too.

#include <cstdint>
#include <span>
#include <vector>

#include "field/b256_vector_ops.h"
#include "program/poly_variant.h"
#include "table/block_sums.h"
#include "table/split_eq_weights.h"

namespace morvat {

// Block i's share of (value, next value): (high[i] S, high[i] S' + high[(i - 1)
// mod r] low_last f(i c)), S and S' the block sums with low and low_shifted.
B256Pair evaluate_block_pair(const PolyVariant& g, const PointWeights& w, uint64_t block);

// Both values of one source, its blocks folded in parallel; (0, 0) for a
// source of length 0.
B256Pair evaluate_source_pair(const PolyVariant& g, const SplitEqWeights& w);
B256Pair evaluate_source_pair(const PolyVariant& g, const PointWeights& w);

// Both values of every source, in source order.
std::vector<B256Pair> collect_source_eval_pairs(std::span<const PolyVariant> sources, const SplitEqWeights& w);
// The next values alone, in source order.
std::vector<B256> collect_source_evals(std::span<const PolyVariant> sources, const SplitEqWeights& w);

}  // namespace morvat
