#include <gtest/gtest.h>

#include <random>

#include "commit/fold_pool.h"
#include "field/tower_basis.h"
#include "tests/commit/fold_config.h"

namespace morvat {
namespace {

B256 random_b256(std::mt19937_64& g) { return {{g(), g()}, {g(), g()}}; }

using testing::small_fold_pool;

// Each present slot: the eq weight of its column's block position at its
// unit's block challenges, times eta to its claim layer.
TEST(FoldClaims, WeightsOfEverySlot) {
  const FoldPool pool = small_fold_pool();
  std::mt19937_64 g(1);
  const B256 eta = random_b256(g);
  std::vector<B256> rho(pool.block_challenges);
  for (auto& r : rho) r = random_b256(g);
  for (uint64_t t = 0; t < pool.tables.size(); ++t) {
    Result<std::optional<TableClaimWeights>> w = pool.table_claim(t, eta, rho);
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE(w->has_value());
    const TableFold& tf = pool.tables[t];
    ASSERT_EQ((*w)->weights.size(), tf.slots.size());
    for (size_t i = 0; i < tf.slots.size(); ++i) {
      const ClaimSlot& s = tf.slots[i];
      B256 want{};
      if (s.present) {
        want = B256::one();
        for (uint64_t p = 0; p < s.layer; ++p) want *= eta;
        const FoldUnit& u = pool.params.units[s.unit];
        for (uint64_t b = 0; b < u.vars - u.log_rows; ++b) want *= ((s.column >> b) & 1) ? rho[b] : B256::one() + rho[b];
      }
      EXPECT_EQ((*w)->weights[i], want) << t << " " << i;
    }
    B256 top = B256::one();
    for (uint64_t p = 0; p < pool.top_power(); ++p) top *= eta;
    EXPECT_EQ((*w)->top, top);
  }
  // The batch challenge as squeezed (tower form), over a range of tables.
  Result<std::vector<TableClaimWeights>> all = pool.claim_values(0, pool.tables.size(), poly_to_tower(eta), rho);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), pool.tables.size());
  EXPECT_EQ((*all)[1], **pool.table_claim(1, eta, rho));
  // The block challenge count must be the pool's.
  rho.push_back(B256{});
  EXPECT_EQ(pool.table_claim(0, eta, rho).error().message(),
            "Protocol error (fold_pool): block challenge count does not match the pool");
}

TEST(FoldClaims, SlotsOutsideTheTableAndEmptyTables) {
  FoldPool pool = small_fold_pool();
  const std::vector<B256> rho(pool.block_challenges);
  // A slot that names another table's unit.
  pool.tables[1].slots[0].unit = 0;
  EXPECT_EQ(pool.table_claim(1, B256::one(), rho).error().message(),
            "Protocol error (fold_pool): unit placed outside its table's polynomials");
  // A table without present slots has no claim record.
  for (ClaimSlot& s : pool.tables[1].slots) s.present = 0;
  Result<std::optional<TableClaimWeights>> none = pool.table_claim(1, B256::one(), rho);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  Result<std::vector<TableClaimWeights>> values = pool.claim_values(0, 2, B256::one(), rho);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->size(), 1u);
}

}  // namespace
}  // namespace morvat
