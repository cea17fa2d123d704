/*
 * Turns a claim point's weights into a low and a high table, then derives from the low one a copy
 * shifted by one row and packed pairs of both. The derived forms read low, so they are built
 * before it is moved into the result.
 */
#include "table/split_eq_weights.h"

namespace morvat {

std::vector<B256Pair> pack_pairs(const std::vector<B256>& values) {
  std::vector<B256Pair> out;
  out.reserve((values.size() + 1) / 2);
  for (size_t i = 0; i < values.size(); i += 2)
    out.emplace_back(values[i], i + 1 < values.size() ? values[i + 1] : B256::zero());
  return out;
}

SplitEqWeights SplitEqWeights::from_tables(std::vector<B256> low, std::vector<B256> high) {
  SplitEqWeights w;
  w.low_last = low.empty() ? B256::one() : low.back();
  w.low_shifted.assign(low.size(), B256::zero());
  for (size_t j = 1; j < low.size(); ++j) w.low_shifted[j] = low[j - 1];
  w.low_pairs = pack_pairs(low);
  w.low_shifted_pairs = pack_pairs(w.low_shifted);
  w.low = std::move(low);
  w.high = std::move(high);
  return w;
}

Result<SplitEqWeights> split_eq_weights(const SkipWeights& point) {
  const uint64_t k = point.k();
  const uint64_t m = point.rest.size();
  // s never falls below k, which keeps the skipped variables whole in the low table: k = 2, m = 8
  // gives 5, and k = 3, m = 1 gives 3.
  const uint64_t s = std::max(k, (k + m) / 2);
  auto split = split_skip_weights(point, s);
  if (!split.ok()) return std::move(split).error();
  auto tables = std::move(split).value();
  return SplitEqWeights::from_tables(std::move(tables.first), std::move(tables.second));
}

}  // namespace morvat
