/*
 * Pins how a table's shape decides its skip plan and how many scalars its zerocheck then sends. A
 * table of chosen plans fixes the thresholds, and a sweep over sizes, degrees and the forced-B16
 * flag feeds each chosen plan to SkipDomain::create, so the chooser and the domain builder cannot
 * drift apart over that range. The rest covers the logarithm and dimension arithmetic behind those
 * limits and the merging of two table records into one shape.
 */
#include "skip/skip_plan.h"

#include <gtest/gtest.h>

#include "skip/skip_domain.h"

namespace morvat {
namespace {

TableProofShape shape_of(uint64_t n, uint64_t d, bool force_b16 = false) {
  TableProofShape s;
  s.num_vars = n;
  s.degree = d;
  s.force_b16_lanes = force_b16;
  return s;
}

TEST(SkipPlan, ChooseSkipTable) {
  struct Case {
    uint64_t n, d;
    bool force_b16;
    SkipPlan expected;
  };
  // The expected k is n / 2, capped at 6 on B8 and 7 on B16: (14, 3) gives 6, or 7 when B16 is
  // forced. The cap of 6 lets d = 3 and 4 fit B8, as 6 + 2 = 8. Skipping begins at n = 9 for d up
  // to 4 and at n = 12 above, and d = 0 has no skip at any size.
  const Case cases[] = {
      {8, 2, false, {}},
      {9, 2, false, {4, 2, SkipLane::B8}},
      {11, 5, false, {}},
      {12, 5, false, {6, 5, SkipLane::B16}},
      {14, 3, false, {6, 3, SkipLane::B8}},
      {14, 3, true, {7, 3, SkipLane::B16}},
      {20, 4, false, {6, 4, SkipLane::B8}},
      {20, 4, true, {7, 4, SkipLane::B16}},
      {20, 15, false, {7, 15, SkipLane::B16}},
      {9, 1, false, {4, 1, SkipLane::B8}},
      {10, 3, false, {5, 3, SkipLane::B8}},
      {11, 4, false, {5, 4, SkipLane::B8}},
      {40, 0, false, {}},
      {12, 15, true, {6, 15, SkipLane::B16}},
  };
  for (const Case& c : cases) {
    const SkipPlan got = choose_skip(shape_of(c.n, c.d, c.force_b16));
    EXPECT_EQ(got, c.expected) << "n=" << c.n << " d=" << c.d << " force_b16=" << c.force_b16 << ": got (" << got.k
                               << ", " << got.d << ", " << int(got.lane) << ")";
  }
}

// Every plan the chooser can return builds its domain; every skip has k >= 4
// and B8 only for d <= 4.
TEST(SkipPlan, EveryChosenPlanBuildsItsDomain) {
  for (uint64_t n = 0; n <= 40; ++n) {
    for (uint64_t d = 0; d <= 15; ++d) {
      for (bool force : {false, true}) {
        const SkipPlan plan = choose_skip(shape_of(n, d, force));
        if (!plan.skips()) {
          // A plan without a skip must equal the default one in every compared field, so no stale
          // degree or lane is left in it.
          EXPECT_EQ(plan, SkipPlan{}) << n << " " << d;
          EXPECT_TRUE((d <= 4 && n < 9) || (d >= 5 && n < 12) || d == 0) << n << " " << d << " " << force;
          continue;
        }
        EXPECT_GE(plan.k, 4u);
        EXPECT_LE(plan.k, n / 2);
        EXPECT_EQ(plan.d, d);
        if (plan.lane == SkipLane::B8) {
          EXPECT_FALSE(force);
          EXPECT_LE(d, 4u);
        }
        Result<SkipDomain> domain = SkipDomain::create(plan);
        ASSERT_TRUE(domain.ok()) << n << " " << d << " " << force << ": " << domain.error().message();
        // d cosets of 2^k points: d = 15 and k = 7 give 1920.
        EXPECT_EQ(domain.value().points.size(), d << plan.k);
      }
    }
  }
}

TEST(SkipPlan, CeilLog2) {
  // Zero has no logarithm and is defined as 0 here, like 1.
  const uint64_t expected[] = {0, 0, 1, 2, 2, 3, 3, 3, 3, 4};
  for (uint64_t x = 0; x < 10; ++x) EXPECT_EQ(skip_ceil_log2(x), expected[x]) << x;
  EXPECT_EQ(skip_ceil_log2(uint64_t{1} << 63), 63u);
  EXPECT_EQ(skip_ceil_log2(UINT64_MAX), 64u);
  EXPECT_EQ(skip_dimension(6, 1), 6u);
  EXPECT_EQ(skip_dimension(6, 5), 9u);
  // Saturates: UINT64_MAX - 1 plus 2 would wrap to 0 and pass for a tiny dimension.
  EXPECT_EQ(skip_dimension(UINT64_MAX - 1, 3), UINT64_MAX);
}

TEST(SkipPlan, ZerocheckScalarCount) {
  TableProofShape s = shape_of(8, 2);  // no skip
  s.num_columns = 10;
  s.extra_claims = 3;
  s.helper_groups = 2;
  s.helper_planes = 2;
  s.mask_columns = 4;
  // d n + C + extra + groups (1 + planes); C = 10 + 4 + 2*2 + 4 (mask columns
  // counted again with helper groups).
  EXPECT_EQ(zerocheck_scalar_count(s), 2 * 8 + (10 + 4 + 4 + 4) + 3 + 2 * 3);

  s.bit_plane_claims = true;
  // The flag raises C by 128 with these four mask columns, taking the total from 47 to 175.
  EXPECT_EQ(zerocheck_scalar_count(s), 2 * 8 + (10 + 4 + 128 + 4 + 4) + 3 + 2 * 3);

  // Without groups, the helper columns, the second count of the mask columns and the per-group
  // scalars all drop out, although helper_planes is still 2: 16 + 14 + 3 = 33.
  s.helper_groups = 0;
  s.bit_plane_claims = false;
  EXPECT_EQ(zerocheck_scalar_count(s), 2 * 8 + (10 + 4) + 3);

  // n = 9, d = 2 skips k = 4: d (n - k) + (d 2^k - 1).
  TableProofShape t = shape_of(9, 2);
  t.num_columns = 1;
  // The skip round covers d * 2^k = 32 points but sends 31 values. With five ordinary rounds and
  // one column the count is 10 + 31 + 1 = 42.
  EXPECT_EQ(zerocheck_scalar_count(t), 2 * 5 + (2 * 16 - 1) + 1);

  // No mask columns: bit-plane claims add nothing.
  TableProofShape u = shape_of(3, 3);
  u.bit_plane_claims = true;
  EXPECT_EQ(zerocheck_scalar_count(u), 9u);
}

TEST(SkipPlan, TableProofShapeCopiesBothRecords) {
  TableShape shape;
  shape.num_columns = 7;
  shape.degree = 4;
  shape.helper_slots = 3;
  shape.helper_planes = 2;
  shape.helper_lanes = 5;
  shape.mul_nodes = 11;
  shape.mask_columns = 99;  // the fold record's count wins
  shape.wide = true;
  const ColumnType wide[] = {ColumnType::B128, ColumnType::B128};
  const ColumnType narrow[] = {ColumnType::B128, ColumnType::Bit};
  FoldTableFacts fold{12, wide, 2, 6, true};
  TableProofShape got = table_proof_shape(shape, fold);
  TableProofShape expected{12, 7, 4, 3, 2, 5, 11, 2, 6, true, false, true};
  EXPECT_EQ(got, expected);
  // One column type narrower than B128 is enough to set the flag.
  fold.column_types = narrow;
  EXPECT_TRUE(table_proof_shape(shape, fold).narrow_columns);
}

}  // namespace
}  // namespace morvat
