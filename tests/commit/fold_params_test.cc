/*
 * Checks how proof settings and a list of unit shapes turn into fold parameters, and how many bits
 * of security those parameters are credited with. Settings come from one shared builder, and
 * results are compared with hand-worked numbers or exact error texts, so a change in rounding,
 * check order or message wording shows up here. The early tests pin the logarithm and the bit
 * estimate on their own; later ones go through the full derivation, which picks a decoding regime
 * from that estimate. The last two cover the outer code and random draws, which must meet the same
 * required bits.
 */
#include "commit/fold_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tests/commit/fold_config.h"

namespace morvat {
namespace {

// The default of 0 for min_bits turns the security requirement off, so tests about layout or sizes
// can use few queries without being refused.
ProofConfig config(uint64_t b, uint64_t es, uint32_t a, uint64_t q, uint64_t min_bits = 0, bool zk = false) {
  ProofConfig c = testing::fold_config(b, es, a, q, zk);
  c.min_security_bits = min_bits;
  return c;
}

std::string message_of(const ProverError& e) { return e.message(); }

// The 32.32 value floors log2(2N / D) within its stated error.
TEST(FoldParams, FxLog2AgainstExactLogarithm) {
  std::mt19937_64 g(1);
  for (int i = 0; i < 4000; ++i) {
    // The random right shift spreads the values over all bit lengths; plain 64-bit draws would
    // nearly always be huge and leave small operands untested.
    const uint64_t n = 1 + (g() >> (g() % 64));
    const uint64_t d = 1 + (g() >> (g() % 64));
    const uint64_t got = fx_log2(n, d);
    const long double exact = std::log2(2.0L * static_cast<long double>(n) / static_cast<long double>(d));
    // A ratio below 1 has a negative logarithm, which the unsigned result cannot hold, so it is
    // clamped to 0.
    if (exact < 0) {
      ASSERT_EQ(got, 0u) << n << " / " << d;
      continue;
    }
    const long double value = static_cast<long double>(got) / 4294967296.0L;
    // The result may never exceed the true logarithm, since that would overstate security; 1e-15
    // only absorbs long double rounding. The next check lets it fall short by less than two steps
    // of 2^-32.
    ASSERT_LE(value, exact + 1e-15L) << n << " / " << d;
    ASSERT_GT(value, exact - 2.0L / 4294967296.0L) << n << " / " << d;
  }
  EXPECT_EQ(fx_log2(1, 1), uint64_t{1} << 32);  // log2(2) = 1
  EXPECT_EQ(fx_log2(1, 2), 0u);                 // log2(1) = 0
  EXPECT_EQ(fx_log2(1, 3), 0u);                 // 2N < D
  EXPECT_EQ(fx_log2(uint64_t{1} << 40, 1), uint64_t{41} << 32);
}

TEST(FoldParams, QueryAndProximityBits) {
  struct Case {
    uint32_t a;
    uint64_t q;
    uint64_t unique_queries;
    uint64_t johnson_queries;
  };
  // At rate 1/2 the unique figure matches 100 * log2(4/3) = 41.5, floored to 41; at rate 1/4 it
  // matches 100 * log2(8/5) = 67.8, floored to 67.
  for (const Case& c : {Case{1, 100, 41, 48}, Case{2, 100, 67, 98}}) {
    FoldParams p;
    p.log_inv_rate = c.a;
    p.num_queries = c.q;
    p.max_vars = 10;
    p.units.resize(3);
    // Proximity 256 - (a + m + bitlen(4)) is large: the query term decides.
    EXPECT_EQ(fold_security_estimate(p).bits, c.unique_queries);
    EXPECT_STREQ(fold_security_estimate(p).label, kFoldQueriesLabel);
    p.johnson = true;
    EXPECT_EQ(fold_security_estimate(p).bits, c.johnson_queries);
    EXPECT_STREQ(fold_security_estimate(p).label, kFoldQueriesJohnsonLabel);
  }
  // A proximity sum of exactly 256 gives 0 bits, and so does one above.
  FoldParams p;
  p.log_inv_rate = 1;
  p.num_queries = 100;
  p.units.resize(2);                // bitlen(3) = 2
  p.max_vars = 256 - 1 - 2;         // a + m + 2 = 256
  EXPECT_EQ(fold_security_estimate(p).bits, 0u);
  EXPECT_STREQ(fold_security_estimate(p).label, kFoldProximityLabel);
  // The sum is now 261, so an unsigned 256 - 261 would wrap to a huge estimate; it has to stop at
  // 0.
  p.max_vars += 5;
  EXPECT_EQ(fold_security_estimate(p).bits, 0u);
}

TEST(FoldParams, ChecksInOrder) {
  // The first two numbers add up to the unit's variables, here 10 + 3 = 13; the third counts noise
  // columns, and the last is the value class.
  const std::vector<FoldUnitSpec> one = {{10, 3, 0, UnitKind::Trace, 0}};
  struct Case {
    ProofConfig c;
    std::vector<FoldUnitSpec> specs;
    const char* text;
  };
  // Each row passes the checks of the rows before it, so its text shows which check fires first.
  // For example, arity 5 comes with early_stop_vars 9, which leaves the arity as the only thing to
  // refuse.
  const std::vector<Case> cases = {
      {config(0, 3, 1, 100), one, "fold_arity_log (0) must lie in 1..=4"},
      {config(5, 9, 1, 100), one, "fold_arity_log (5) must lie in 1..=4"},
      {config(4, 2, 1, 100), one, "early_stop_vars (2) must be at least fold_arity_log - 1 (4 - 1)"},
      {config(2, 3, 1, 100), {}, "largest polynomial has 0 variables, below one fold round of 2"},
      {config(2, 3, 1, 100), {{62, 1, 0, UnitKind::Trace, 0}},
       "largest polynomial has 63 variables at rate 2^-1, past the 64-bit codeword index"},
      // Without zero knowledge no unit needs noise; with it a unit of no
      // noise columns fails.
      {config(2, 3, 1, 100, 0, true), one, "polynomial 0: uniform blocks of 2^10 rows cannot hold its 409 noise cells"},
      // Johnson proximity (184 bits) meets 60: the Johnson queries decide.
      {config(2, 3, 1, 100, 60), one, "Security too low (fold queries (Johnson)): estimated 48 bits, but 60 required"},
      // Johnson proximity falls short of 200: the unique regime is kept.
      {config(2, 3, 1, 100, 200), one, "Security too low (fold queries): estimated 41 bits, but 200 required"},
  };
  for (const Case& c : cases) {
    Result<FoldParams> r = fold_group_params(c.c, c.specs);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(message_of(r.error()), c.text);
  }
  // The arity checks come before the variable count in unit_noise_cells too.
  EXPECT_FALSE(unit_noise_cells(config(0, 3, 1, 100), {}));
  // min_security_bits 0 accepts any estimate, even 0 bits.
  Result<FoldParams> any = fold_group_params(config(1, 0, 1, 0), one);
  ASSERT_TRUE(any) << any.error().message();
  // With zero queries the query term is 0 bits, and that still meets a requirement of 0.
  EXPECT_EQ(fold_security_bits(*any), 0u);
}

TEST(FoldParams, RegimeChoice) {
  const std::vector<FoldUnitSpec> one = {{10, 3, 0, UnitKind::Trace, 0}};
  // 41 unique query bits; Johnson gives 48: a requirement of 45 is met only there.
  Result<FoldParams> j = fold_group_params(config(2, 3, 1, 100, 45), one);
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_TRUE(j->johnson);
  EXPECT_EQ(fold_security_bits(*j), 48u);
  // The unique regime already gives 41 bits for the required 40, so it is kept although Johnson
  // would give more.
  Result<FoldParams> u = fold_group_params(config(2, 3, 1, 100, 40), one);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->johnson);
  // 49 is beyond both regimes. The error quotes the Johnson figure because Johnson proximity meets
  // 49 and only its queries fall short.
  Result<FoldParams> none = fold_group_params(config(2, 3, 1, 100, 49), one);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Security too low (fold queries (Johnson)): estimated 48 bits, but 49 required");
}

TEST(FoldParams, UnitsAndGroups) {
  // The worked layout's units: 12, 10 and 10 variables.
  const std::vector<FoldUnitSpec> specs = {{10, 2, 0, UnitKind::Trace, 0},
                                           {10, 0, 0, UnitKind::Trace, 0},
                                           {10, 0, 0, UnitKind::Trace, 0}};
  Result<FoldParams> r = fold_group_params(config(2, 3, 1, 100), specs);
  ASSERT_TRUE(r) << r.error().message();
  const FoldParams& p = *r;
  EXPECT_EQ(p.max_vars, 12u);
  // Folding two variables at a time goes 12, 10, 8, 6, 4, 2; 4 is still above early_stop_vars 3,
  // so a fifth round runs.
  EXPECT_EQ(p.final_vars, 2u);
  ASSERT_EQ(p.units.size(), 3u);
  const uint64_t leaf_logs[] = {2, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(p.units[i].leaf_log, leaf_logs[i]);
    EXPECT_EQ(p.units[i].field, kUnitFieldB32);
    EXPECT_EQ(p.units[i].joins_late, i == 0 ? 0u : 1u);
  }
  // One committed group plus a layer for each of the five fold rounds except the first.
  ASSERT_EQ(p.groups.size(), 5u);
  EXPECT_EQ(p.groups[0].units, (std::vector<uint64_t>{0, 1, 2}));
  // A leaf takes 2^leaf_log values from each unit, 4 + 1 + 1 = 6, at 4 bytes each in the 32-bit
  // field. The tree has 12 - 2 + 1 = 11 leaf bits.
  EXPECT_EQ(p.groups[0].leaf_elements, 6u);
  EXPECT_EQ(p.groups[0].leaf_bytes, 24u);
  EXPECT_EQ(p.groups[0].log_leaves, 11u);
  EXPECT_EQ(p.groups[0].cap_level, 7u);
  // Each layer has two leaf bits fewer than the one before. The cap stays at level 7 until the
  // tree is shorter than that, then equals the tree's own height.
  const uint64_t logs[] = {9, 7, 5, 3}, caps[] = {7, 7, 5, 3};
  for (size_t j = 1; j < 5; ++j) {
    const FoldGroup& g = p.groups[j];
    EXPECT_EQ(g.skip, 1);
    EXPECT_EQ(g.round, j);
    EXPECT_EQ(g.round_end, j + 1);
    EXPECT_EQ(g.log_leaves, logs[j - 1]);
    EXPECT_EQ(g.cap_level, caps[j - 1]);
    // Layer leaves hold 2^2 folded values of 32 bytes, whatever field the units use.
    EXPECT_EQ(g.leaf_bytes, 128u);
  }
  // Value classes and the codeword index decide the field.
  const std::vector<FoldUnitSpec> wide = {{40, 0, 0, UnitKind::Trace, 0}, {20, 0, 0, UnitKind::Trace, 1},
                                          {20, 0, 0, UnitKind::Helper, 2}};
  Result<FoldParams> w = fold_group_params(config(2, 3, 1, 100), wide);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->units[0].field, kUnitFieldB64);  // 40 + 1 index bits
  EXPECT_EQ(w->units[1].field, kUnitFieldB64);  // class 1 (38 vars + 1)
  EXPECT_EQ(w->units[2].field, kUnitFieldB128);
  ASSERT_GE(w->groups.size(), 2u);
  EXPECT_EQ(w->groups[1].kind, 1);  // the helper unit
  EXPECT_EQ(w->groups[1].units, (std::vector<uint64_t>{2}));
}

TEST(FoldParams, ZeroKnowledgeUnits) {
  // 10 rows and enough noise columns for (q + 2) 2^2 + 1 cells.
  const uint64_t q = 10;
  const std::vector<FoldUnitSpec> specs = {{10, 2, 1, UnitKind::Trace, 0}};
  Result<FoldParams> r = fold_group_params(config(2, 3, 1, q, 0, true), specs);
  ASSERT_TRUE(r) << r.error().message();
  // Zero knowledge appends two mask units after the caller's single one. They have 12 - 2 = 10
  // variables and share the second group.
  ASSERT_EQ(r->units.size(), 3u);
  EXPECT_EQ(r->units[0].noise_cells, (q + 2) * 4 + 1);
  for (size_t i : {size_t{1}, size_t{2}}) {
    const FoldUnit& m = r->units[i];
    EXPECT_EQ(m.kind, UnitKind::Mask);
    EXPECT_EQ(m.vars, 10u);
    EXPECT_EQ(m.log_rows, 10u);
    EXPECT_EQ(m.noise_cells, 0u);
    EXPECT_EQ(m.field, kUnitFieldB128);
  }
  // This unit has class 0 and few index bits, yet zero knowledge puts it in the 128-bit field.
  EXPECT_EQ(r->units[0].field, kUnitFieldB128);
  EXPECT_EQ(r->groups[1].units, (std::vector<uint64_t>{1, 2}));
  // Noise cells saturate rather than wrap.
  Result<std::vector<uint64_t>> cells = unit_noise_cells(config(4, 3, 1, ~uint64_t{0} - 1, 0, true), specs);
  ASSERT_TRUE(cells);
  EXPECT_EQ((*cells)[0], ~uint64_t{0});
}

TEST(FoldParams, OuterCode) {
  ProofConfig c = config(2, 3, 1, 100);
  c.outer_queries = 1;
  Result<OuterCodeParams> p = outer_code_params(c, 10, 1);
  ASSERT_TRUE(p);
  // f = ceil(3 / 32) + 1 = 2, and 16 * (2 + 1) = 48 rounds up to a codeword of 64.
  EXPECT_EQ(*p, (OuterCodeParams{2, 4, 64, 1}));
  EXPECT_EQ(outer_code_params(c, 0, 1).error().message(), "outer statement masks no scalars");
  ProofConfig none = c;
  none.outer_queries = 0;
  EXPECT_EQ(outer_code_params(none, 10, 1).error().message(), "outer_queries cannot be zero");
  // f = ceil(3w / 32) + 1; 16 (f + 1) just past 2^24, then just at it.
  Result<OuterCodeParams> big = outer_code_params(c, 10, 11184800);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "outer code length 1048577 needs a domain above the 2^24 cap");
  Result<OuterCodeParams> edge = outer_code_params(c, 10, 11184768);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->codeword_len, uint64_t{1} << 24);
  // The outer soundness: min(256 - log2 n, q log2(16/9)).
  ProofConfig strict = c;
  strict.outer_queries = 100;
  strict.min_security_bits = 100;
  Result<OuterCodeParams> s = outer_code_params(strict, 10, 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Security too low (outer): estimated 83 bits, but 100 required");
  strict.min_security_bits = 80;
  Result<OuterCodeParams> ok = outer_code_params(strict, 10, 1);
  ASSERT_TRUE(ok);
  // 100 * log2(16/9) is just above 83. With 100 queries the length is 16 * (2 + 100) = 1632,
  // rounded up to 2^11, hence the 11 bits taken off below.
  EXPECT_EQ(outer_query_bits(256, *ok), 83u);
  EXPECT_EQ(outer_domain_bits(256, *ok), 256u - 11);
}

TEST(FoldParams, DrawBits) {
  EXPECT_EQ(draw_bits(256, 0), 256u);
  EXPECT_EQ(draw_bits(256, 1), 256u);
  EXPECT_EQ(draw_bits(256, 2), 255u);
  // The loss is the logarithm rounded up: 1025 is just past 2^10 and costs 11 bits. Counts of 0
  // and 1 cost nothing, and a loss larger than the starting bits gives 0.
  EXPECT_EQ(draw_bits(256, 1025), 256u - 11);
  EXPECT_EQ(draw_bits(256, ~static_cast<unsigned __int128>(0)), 128u);
  EXPECT_EQ(draw_bits(10, uint64_t{1} << 20), 0u);
  ProofConfig c = config(2, 3, 1, 100, 250);
  // 64 costs 6 bits and leaves exactly the required 250; 65 costs 7 and misses by one.
  EXPECT_TRUE(check_draw_bits(c, "bus draw", 256, 64).ok());
  Status s = check_draw_bits(c, "bus draw", 256, 65);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Security too low (bus draw): estimated 249 bits, but 250 required");
  c.min_security_bits = 0;
  EXPECT_TRUE(check_draw_bits(c, "bus draw", 256, ~static_cast<unsigned __int128>(0)).ok());
}

}  // namespace
}  // namespace morvat
