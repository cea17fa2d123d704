/*
 * Walks a power sequence over an index range: one scaled term comes out per index, and the
 * sequence keeps its place. An empty range or a spent sequence gives no terms.
 */
#include "commit/outer/outer_term.h"

#include <gtest/gtest.h>

namespace morvat {
namespace {

TEST(CollectPowerSequence, IndexedTermsCarryTheScaledPowers) {
  const B256 x0{{3, 0}, {5, 7}}, ratio{{11, 13}, {0, 1}}, factor{{2, 0}, {0, 0}};
  PowerSequence seq{x0, ratio, factor};
  const auto terms = collect_power_sequence(seq, 3, 6, 10);
  ASSERT_EQ(terms.size(), 3u);
  B256 x = x0;
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(terms[k].kind, 0);
    EXPECT_EQ(terms[k].index, 13 + k);
    EXPECT_EQ(terms[k].coefficient, x * factor);
    x = x * ratio;
  }
  // The sequence now stands at x0 * ratio^3, so a second call would go on from there.
  EXPECT_EQ(*seq.current, x);

  PowerSequence untouched{x0, ratio, factor};
  EXPECT_TRUE(collect_power_sequence(untouched, 4, 4, 0).empty());
  EXPECT_EQ(*untouched.current, x0);

  PowerSequence exhausted{std::nullopt, ratio, factor};
  EXPECT_TRUE(collect_power_sequence(exhausted, 0, 5, 0).empty());
}

}  // namespace
}  // namespace morvat
