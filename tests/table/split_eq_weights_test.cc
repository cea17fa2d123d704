/*
 * Checks that split_eq_weights factors a point's row weights into a low and a high table whose
 * products give back the weight of each row. The expected weights come from the block weights and
 * a reference eq table. The tests also pin down the forms derived from the low table: its last
 * entry, its copy shifted by one row, and both as pairs.
 */
#include "table/split_eq_weights.h"

#include <gtest/gtest.h>

#include "tests/support/random_sources.h"
#include "tests/support/reference_sources.h"

namespace morvat {
namespace {

// For k = 0 the block is a single row of weight one, so the row weights are the eq table alone.
// weight_sum has to match block_weights, so it is summed from them here.
SkipWeights point_of(test::SourceArena& arena, uint64_t k, uint64_t m) {
  SkipWeights p;
  p.block_weights = k == 0 ? std::vector<B256>{B256::one()} : arena.elements(uint64_t{1} << k);
  p.rest = arena.elements(m);
  for (const B256& w : p.block_weights) p.weight_sum += w;
  return p;
}

// low[lo] high[hi] is the weight of row lo + 2^s hi, for the split sizes of
// the cases (k = 0 and m = 9: s = 4; k = 6 and m = 4: s = 6, the skip block).
TEST(SplitEqWeights, ProductsAreTheRowWeights) {
  const struct {
    uint64_t k, m, low, high;
  } cases[] = {{0, 0, 1, 1}, {0, 9, 16, 32}, {6, 4, 64, 16}, {2, 5, 8, 16}, {1, 0, 2, 1}};
  for (const auto& c : cases) {
    test::SourceArena arena(c.k * 16 + c.m);
    const SkipWeights p = point_of(arena, c.k, c.m);
    Result<SplitEqWeights> w = split_eq_weights(p);
    ASSERT_TRUE(w.ok());
    ASSERT_EQ(w->low.size(), c.low) << c.k << " " << c.m;
    ASSERT_EQ(w->high.size(), c.high) << c.k << " " << c.m;
    const std::vector<B256> eq = test::reference_eq_table(p.rest);
    const uint64_t b = p.block_weights.size();
    for (uint64_t row = 0; row < c.low * c.high; ++row) {
      // For k = 2 and m = 5, row 13 is place 1 of block 3, and the tables must give the same
      // weight as low[5] times high[1].
      const B256 expect = p.block_weights[row % b] * eq[row / b];
      ASSERT_EQ(w->low[row % c.low] * w->high[row / c.low], expect) << row;
    }
    EXPECT_EQ(w->low_last, w->low.back());
    EXPECT_EQ(w->low_shifted[0], B256::zero());
    for (size_t j = 1; j < w->low.size(); ++j) EXPECT_EQ(w->low_shifted[j], w->low[j - 1]);
    ASSERT_EQ(w->low_pairs.size(), (c.low + 1) / 2);
    for (size_t i = 0; i < w->low_pairs.size(); ++i) {
      EXPECT_EQ(w->low_pairs[i].first, w->low[2 * i]);
      // A low table of odd length, here the single entry of k = 0 and m = 0, has its last pair
      // filled up with zero.
      EXPECT_EQ(w->low_pairs[i].second, 2 * i + 1 < w->low.size() ? w->low[2 * i + 1] : B256::zero());
      EXPECT_EQ(w->low_shifted_pairs[i].first, w->low_shifted[2 * i]);
    }
  }
}

TEST(SplitEqWeights, EmptyAndSingleLowTables) {
  // Without low entries low_last is one and not zero, while the shifted and paired tables stay
  // empty.
  const SplitEqWeights empty = SplitEqWeights::from_tables({}, {B256::one()});
  EXPECT_EQ(empty.low_last, B256::one());
  EXPECT_TRUE(empty.low_pairs.empty() && empty.low_shifted_pairs.empty() && empty.low_shifted.empty());
  const SplitEqWeights one = SplitEqWeights::from_tables({B256::t()}, {B256::one()});
  EXPECT_EQ(one.low_shifted, std::vector<B256>{B256::zero()});
  EXPECT_EQ(one.low_pairs, (std::vector<B256Pair>{{B256::t(), B256::zero()}}));
}

}  // namespace
}  // namespace morvat
