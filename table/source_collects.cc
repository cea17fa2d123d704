/*
 * Evaluates sources against split eq weights, giving for each a pair: the sum under the row
 * weights and the sum under the weights moved on by one row. Blocks are summed independently and
 * added up in parallel.
 */
#include "table/source_collects.h"

#include "platform/parallel.h"

namespace morvat {

B256Pair evaluate_block_pair(const PolyVariant& g, const PointWeights& w, uint64_t block) {
  const SplitEqWeights& split = w.split();
  const uint64_t r = split.high.size();
  const B256Pair s = block_sums(g, w, block, true);
  const B256 f0 = source_row_value(g, block * split.low.size());
  // A block's first row is the next row of the preceding block's last row, so it takes that
  // block's high weight and the last low weight. The mask wraps block 0 to the last block, 3 when
  // r = 4, and needs r to be a power of two.
  const uint64_t prev = (block - 1) & (r - 1);
  return {split.high[block] * s.first, split.high[block] * s.second + split.high[prev] * (split.low_last * f0)};
}

B256Pair evaluate_source_pair(const PolyVariant& g, const PointWeights& w) {
  if (g.len() == 0) return {};
  const uint64_t r = w.split().high.size();
  return par::reduce(
      r, B256Pair{}, [&](size_t i) { return evaluate_block_pair(g, w, i); },
      [](const B256Pair& a, const B256Pair& b) { return B256Pair{a.first + b.first, a.second + b.second}; });
}

B256Pair evaluate_source_pair(const PolyVariant& g, const SplitEqWeights& w) {
  const PointWeights pw(w);
  return evaluate_source_pair(g, pw);
}

std::vector<B256Pair> collect_source_eval_pairs(std::span<const PolyVariant> sources, const SplitEqWeights& w) {
  const PointWeights pw(w);
  return par::collect(sources.size(), [&](size_t i) { return evaluate_source_pair(sources[i], pw); });
}

std::vector<B256> collect_source_evals(std::span<const PolyVariant> sources, const SplitEqWeights& w) {
  const PointWeights pw(w);
  return par::collect(sources.size(), [&](size_t i) { return evaluate_source_pair(sources[i], pw).second; });
}

}  // namespace morvat
