#pragma once

// A table's claim-point weights split into a low table over the first s
// variables and a high table over the rest, so that the weight of row
// lo + 2^s hi is low[lo] high[hi]: both near the square root of the row count.
// Built once per table and shared read-only by every evaluation at the point.

#include <vector>

#include "field/b256_vector_ops.h"
#include "field/binary_field.h"
#include "platform/result.h"
#include "skip/skip_weights.h"

namespace morvat {

struct SplitEqWeights {
  B256 low_last;                        // low's last entry; one for an empty low table
  std::vector<B256> low;                // 2^s weights, by the row's position in its block
  std::vector<B256> high;               // by block number
  std::vector<B256> low_shifted;        // entry 0 zero, entry j = low[j - 1]: next-row weights
  std::vector<B256Pair> low_pairs;      // (low[2i], low[2i + 1]); an odd last entry with zero
  std::vector<B256Pair> low_shifted_pairs;

  // The derived forms of a given split.
  static SplitEqWeights from_tables(std::vector<B256> low, std::vector<B256> high);
};

// s = max(k, floor((k + m) / 2)) for a skip of k variables and m further
// coordinates; the split's error (none for this s) is returned unchanged.
Result<SplitEqWeights> split_eq_weights(const SkipWeights& point);

// Entries two at a time, a last single one paired with zero.
std::vector<B256Pair> pack_pairs(const std::vector<B256>& values);

}  // namespace morvat
