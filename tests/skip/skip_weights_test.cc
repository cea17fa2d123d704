/*
 * Checks the weights that a skipped sumcheck leaves behind by recomputing each of them slowly from
 * first principles. The eq table, window sum, split, row weight and block sum tests draw field
 * elements from a seeded source and compare exactly, since field sums have no rounding. Most tests
 * first turn random challenges into a SkipWeights point, then compare a fast routine with a loop
 * over the rows of that point. The domain tests work one level lower, on interpolation over the
 * skip points, which is where the block weights come from. Refused inputs are pinned by their
 * message or by the fault they throw.
 */
#include "skip/skip_weights.h"

#include <gtest/gtest.h>

#include "field/tower_basis.h"
#include "skip/eq_tables.h"
#include "skip_reference.h"

namespace morvat {
namespace {

using testing::RandomElements;

std::string message_of(const ProverError& e) { return e.message(); }

// Coefficients run from the constant term up, so the loop starts at the highest one. The test `i--
// > 0` lets the unsigned index stop at zero without wrapping, and an empty span gives zero.
B256 horner(std::span<const B256> coefficients, const B256& z) {
  B256 acc;
  for (size_t i = coefficients.size(); i-- > 0;) acc = acc * z + coefficients[i];
  return acc;
}

// Bit c of x picks the factor for p[c]: p[c] itself when set, otherwise 1 + p[c], which is 1 -
// p[c] in characteristic two. For two coordinates and x = 2 this is (p[0] + 1) * p[1].
B256 eq_brute(std::span<const B256> p, uint64_t x) {
  B256 w = B256::one();
  for (size_t c = 0; c < p.size(); ++c) w *= ((x >> c) & 1) ? p[c] : p[c] + B256::one();
  return w;
}

// A plan that skips needs one challenge beyond the e ordinary ones, which stands for the whole
// block of 2^k rows. The result therefore weighs 2^(k + e) rows in both cases.
SkipWeights random_point(RandomElements& rng, const SkipPlan& plan, uint64_t e) {
  std::vector<B256> point(e + (plan.skips() ? 1 : 0));
  for (B256& v : point) v = rng.b256();
  return finish_skipped_sumcheck(plan, point).value();
}

TEST(EqTables, SmallTablesAndSerialEqualsParallel) {
  EXPECT_EQ(eq_table_expand({}), std::vector<B256>{B256::one()});
  EXPECT_EQ(eq_table_expand_serial({}, 0), std::vector<B256>{B256::one()});
  RandomElements rng(1);
  const B256 p0 = rng.b256(), p1 = rng.b256();
  const B256 one = B256::one();
  // The first coordinate belongs to the lowest index bit, so entry 1 holds p0 * (1 + p1) and entry
  // 2 holds (1 + p0) * p1. A reversed bit order would swap these two.
  const std::vector<B256> expected = {(one + p0) * (one + p1), p0 * (one + p1), (one + p0) * p1, p0 * p1};
  const B256 point[] = {p0, p1};
  EXPECT_EQ(eq_table_expand(point), expected);
  EXPECT_EQ(eq_table_expand_serial(point, 2), expected);
  std::vector<B256> big(16);
  for (B256& v : big) v = rng.b256();
  for (uint64_t n : {14u, 15u, 16u}) {
    const std::span<const B256> prefix(big.data(), n);
    const std::vector<B256> table = eq_table_expand(prefix);
    // The serial version is handed all 16 coordinates and must use just the first n, while the
    // other gets a span already cut to n.
    EXPECT_EQ(table, eq_table_expand_serial(big, n)) << n;
    for (uint64_t x : {0ull, 1ull, 12345ull, (1ull << n) - 1}) EXPECT_EQ(table[x], eq_brute(prefix, x));
  }
  // A table over 59 variables would take 2^59 entries of 32 bytes, or 2^64 bytes, which no longer
  // fits a 64-bit size. The call has to throw instead of allocating.
  std::vector<B256> too_many(59);
  EXPECT_THROW((void)eq_table_expand(too_many), InternalFault);
}

TEST(EqTables, WindowSumsAgainstBruteForce) {
  RandomElements rng(2);
  struct Case {
    SkipPlan plan;
    uint64_t e;
  };
  // These give 32, 128, 128 and 4 rows. The first has no skip block and the last has nothing but
  // its block, so the starts and periods below also exceed the whole table.
  const Case points[] = {{{}, 5}, {{4, 2, SkipLane::B8}, 3}, {{3, 3, SkipLane::B16}, 4}, {{2, 5, SkipLane::B16}, 0}};
  const uint64_t periods[] = {1, 2, 3, 4, 5, 6, 8, 12, 16, 24, 40, 64, 100};
  for (const Case& c : points) {
    const SkipWeights point = random_point(rng, c.plan, c.e);
    const uint64_t rows = point.block_weights.size() << c.e;
    std::vector<B256> w(rows);
    for (uint64_t t = 0; t < rows; ++t) w[t] = point.row_weight(t);
    const B256 g = rng.b256();
    for (uint64_t p : periods) {
      for (uint64_t start : {uint64_t{0}, uint64_t{1}, uint64_t{7}, rows / 2 + 3, rows - 1, rows, rows + 5}) {
        for (bool with_base : {false, true}) {
          std::vector<B256> expected(p);
          // Rows below start are folded onto p slots, and row x carries the base to the power x /
          // p. With p = 3 and start = 7, slot 0 collects rows 0, 3 and 6 with factors 1, g and
          // g^2. A start past the table is cut to the row count.
          for (uint64_t x = 0; x < std::min(start, rows); ++x) {
            B256 f = B256::one();
            if (with_base)
              for (uint64_t i = 0; i < x / p; ++i) f *= g;
            expected[x % p] += w[x] * f;
          }
          const std::optional<B256> base = with_base ? std::optional<B256>(g) : std::nullopt;
          ASSERT_EQ(eq_weights_window(point, start, p, base), expected)
              << "k=" << c.plan.k << " e=" << c.e << " p=" << p << " start=" << start << " base=" << with_base;
        }
      }
    }
  }
  const SkipWeights point = random_point(rng, {}, 3);
  // Period zero has no slots, so a start inside the 8 rows gives an empty result, while start 8,
  // the full row count, is refused.
  EXPECT_TRUE(eq_weights_window(point, 3, 0, std::nullopt).empty());
  EXPECT_THROW((void)eq_weights_window(point, 8, 0, std::nullopt), InternalFault);
  // The whole table of period one is the sum of the block weights.
  const SkipWeights skip = random_point(rng, {4, 2, SkipLane::B8}, 3);
  EXPECT_EQ(eq_weights_window(skip, 128, 1, std::nullopt), std::vector<B256>{skip.weight_sum});
}

TEST(SkipWeights, EvalSkipValuesIsTheInterpolant) {
  RandomElements rng(3);
  for (const SkipPlan plan : {SkipPlan{4, 2, SkipLane::B8}, SkipPlan{3, 5, SkipLane::B16}, SkipPlan{5, 1, SkipLane::B8}}) {
    const SkipDomain domain = SkipDomain::create(plan).value();
    // With as many coefficients as domain points the degree stays below the number of points, so
    // the values determine the polynomial and both sides must agree at any z.
    std::vector<B256> coefficients(domain.points.size());
    for (B256& c : coefficients) c = rng.b256();
    std::vector<B256> values;
    for (const B256& x : domain.points) values.push_back(horner(coefficients, x));
    for (int i = 0; i < 4; ++i) {
      const B256 z = rng.b256();
      EXPECT_EQ(eval_skip_values(domain, values, z).value(), horner(coefficients, z));
    }
    // A domain point gives its value and a unit weight vector.
    const size_t i = domain.points.size() - 3;
    EXPECT_EQ(eval_skip_values(domain, values, domain.points[i]).value(), values[i]);
    const std::vector<B256> lagrange = skip_lagrange_weights(domain, domain.points[i]);
    for (size_t j = 0; j < lagrange.size(); ++j) EXPECT_EQ(lagrange[j], j == i ? B256::one() : B256::zero());
    // Constants interpolate to themselves.
    const B256 c = rng.b256();
    const std::vector<B256> constant(domain.points.size(), c);
    EXPECT_EQ(eval_skip_values(domain, constant, rng.b256()).value(), c);
    // One value more or fewer does not cover the domain.
    values.push_back(c);
    EXPECT_EQ(message_of(eval_skip_values(domain, values, c).error()),
              "Protocol error (skip): skip values do not cover the domain");
    // The vector held one value too many after the push, so dropping two leaves it one short of
    // the domain.
    values.resize(values.size() - 2);
    EXPECT_FALSE(eval_skip_values(domain, values, c).ok());
  }
}

TEST(SkipWeights, BlockWeights) {
  RandomElements rng(4);
  const SkipPlan plan{4, 3, SkipLane::B8};
  const SkipDomain domain = SkipDomain::create(plan).value();
  for (int i = 0; i < 4; ++i) {
    const B256 z = rng.b256();
    const std::vector<B256> w = skip_block_weights(domain, z);
    // Lagrange weights interpolate the constant one to itself, hence their sum is one for every z.
    B256 sum;
    for (const B256& v : w) sum += v;
    EXPECT_EQ(sum, B256::one());
    // Against direct Lagrange over the subspace: a random block's interpolant.
    std::vector<B256> ys(16);
    for (B256& y : ys) y = rng.b256();
    B256 dot;
    for (size_t s = 0; s < 16; ++s) dot += w[s] * ys[s];
    // The block's 16 rows sit on the first 16 domain points, so the reference interpolates over
    // that prefix and not over the whole domain.
    EXPECT_EQ(dot, testing::lagrange_at<B256>({domain.points.data(), 16}, ys, z));
  }
  const std::vector<B256> unit = skip_block_weights(domain, domain.points[5]);
  for (size_t s = 0; s < 16; ++s) EXPECT_EQ(unit[s], s == 5 ? B256::one() : B256::zero());

  // Of the two challenges one is spent on the skip block and the other stays in rest.
  const SkipWeights finished = finish_skipped_sumcheck(plan, std::vector<B256>{rng.b256(), rng.b256()}).value();
  EXPECT_EQ(finished.weight_sum, B256::one());
  EXPECT_EQ(finished.block_weights.size(), 16u);
  EXPECT_EQ(finished.rest.size(), 1u);
  EXPECT_EQ(finished.k(), 4u);
  EXPECT_EQ(message_of(finish_skipped_sumcheck(plan, {}).error()),
            "Protocol error (skip): skipped sumcheck ended without its skip challenge");
  const std::vector<B256> whole = {rng.b256(), rng.b256()};
  // The default plan skips nothing: both challenges stay in rest and the block shrinks to a single
  // row of weight one.
  const SkipWeights none = finish_skipped_sumcheck({}, whole).value();
  EXPECT_EQ(none.block_weights, std::vector<B256>{B256::one()});
  EXPECT_EQ(none.rest, whole);
  EXPECT_EQ(none.weight_sum, B256::one());
  // Five blocks of 2^6 points would need 320 distinct points, but an 8-bit lane has 256 elements.
  EXPECT_EQ(message_of(finish_skipped_sumcheck({6, 5, SkipLane::B8}, whole).error()),
            "Protocol error (skip): lane field has no Cantor basis of the skip's dimension");
}

TEST(SkipWeights, SplitAndEqReproduceTheRowWeight) {
  RandomElements rng(5);
  for (const SkipPlan plan : {SkipPlan{}, SkipPlan{3, 2, SkipLane::B8}}) {
    const SkipWeights point = random_point(rng, plan, 4);
    const uint64_t k = point.k(), e = 4;
    const uint64_t rows = uint64_t{1} << (k + e);
    for (uint64_t a = k; a <= k + e; ++a) {
      auto [low, high] = split_skip_weights(point, a).value();
      ASSERT_EQ(low.size(), uint64_t{1} << a);
      ASSERT_EQ(high.size(), uint64_t{1} << (k + e - a));
      if (a == k) {
        EXPECT_EQ(low, point.block_weights);
      }
      if (a == k + e) {
        EXPECT_EQ(high, std::vector<B256>{B256::one()});
      }
      // The low a bits of the row index the first table and the remaining bits the second. With k
      // = 3, e = 4 and a = 5, row 77 is 13 + 2 * 32 and must weigh low[13] * high[2].
      for (uint64_t t = 0; t < rows; ++t) ASSERT_EQ(low[t % low.size()] * high[t / low.size()], point.row_weight(t));
      const ClaimWeights split = ClaimWeights::split_form(point, a).value();
      const ClaimWeights skip = ClaimWeights::skip_form(point);
      B256 prefix;
      // Running a few rows past the end shows that the split form wraps around, and that its
      // prefix sum stays at the total once the rows run out.
      for (uint64_t t = 0; t <= rows + 3; ++t) {
        EXPECT_EQ(skip_row_weight(split, t), point.row_weight(t % rows));
        EXPECT_EQ(skip_row_weight(skip, t), point.row_weight(t));
        // The comparison comes before row t is added, because prefix_sum(t) covers the rows
        // strictly below t.
        EXPECT_EQ(split.prefix_sum(t), prefix) << a << " " << t;
        if (t < rows) prefix += point.row_weight(t);
      }
    }
    // Without a skip block no split can fall inside one, and k - 1 would wrap around for k = 0.
    if (k > 0) {
      EXPECT_EQ(message_of(split_skip_weights(point, k - 1).error()),
                "Protocol error (skip): weight split falls inside the skip block");
    }
    EXPECT_FALSE(split_skip_weights(point, k + e + 1).ok());
    EXPECT_THROW((void)ClaimWeights::skip_form(point).prefix_sum(1), InternalFault);

    // A point made of a row's bits weighs exactly that row.
    for (uint64_t t : {uint64_t{0}, uint64_t{5}, rows - 1}) {
      std::vector<B256> bits(k + e);
      for (uint64_t i = 0; i < k + e; ++i) bits[i] = ((t >> i) & 1) ? B256::one() : B256::zero();
      EXPECT_EQ(skip_eq_weights(point, bits).value(), point.row_weight(t));
    }
    std::vector<B256> p(k + e);
    for (B256& v : p) v = rng.b256();
    B256 brute;
    for (uint64_t t = 0; t < rows; ++t) brute += eq_brute(p, t) * point.row_weight(t);
    EXPECT_EQ(skip_eq_weights(point, p).value(), brute);
    p.pop_back();
    EXPECT_EQ(message_of(skip_eq_weights(point, p).error()),
              "Protocol error (skip): eq point and skip point differ in variables");
  }
}

TEST(SkipWeights, BlockSumsAgainstBruteForce) {
  RandomElements rng(6);
  const SkipWeights point = random_point(rng, {3, 2, SkipLane::B8}, 4);  // 128 rows
  const uint64_t rows = 128;
  struct Case {
    uint64_t a, b, c;
  };
  // Besides plain cases, these cover runs that are cut at row 128, one that fills the table
  // exactly, a start on the last row or beyond it, zero repeats, and a repeat count so large that
  // a * b overflows.
  const Case cases[] = {{1, 10, 3}, {1, 200, 0}, {4, 5, 2}, {3, 7, 10}, {8, 16, 0}, {5, 3, 127},
                        {6, 0, 4}, {2, UINT64_MAX, 1}, {7, 9, 130}, {16, 8, 0}};
  // Each form is taken as a mutable copy because skip_block_sums stores its memo in the weights it
  // is given.
  for (ClaimWeights weights : {ClaimWeights::skip_form(point), ClaimWeights::split_form(point, 5).value()}) {
    for (const Case& c : cases) {
      std::vector<B256> values(c.a);
      for (B256& v : values) v = rng.b256();  // tower form
      B256 expected;
      for (uint64_t i = 0; i < c.a; ++i) {
        for (uint64_t j = 0; j < c.b; ++j) {
          const uint64_t row = c.c + i + c.a * j;
          // Rows grow with j, so nothing later can come back into range. This also ends the
          // UINT64_MAX case after 64 steps, at row 129.
          if (row >= rows) break;
          // The values are in tower form but the weights are in polynomial form, so each value is
          // converted before the product.
          expected += tower_to_poly(values[i]) * point.row_weight(row);
        }
      }
      EXPECT_EQ(skip_block_sums(weights, c.a, c.b, c.c, values), expected) << c.a << " " << c.b << " " << c.c;
      // Asked again, the memo answers the same.
      EXPECT_EQ(skip_block_sums(weights, c.a, c.b, c.c, values), expected);
    }
    // The skip form must have filled its memo by now; the split form passes whatever it holds.
    EXPECT_FALSE(weights.phase_sums.empty() && weights.form == ClaimWeights::Form::Skip);
    std::vector<B256> three(3);
    // There must be exactly one value per position of the period, so three values for a = 4 are
    // refused.
    EXPECT_THROW((void)skip_block_sums(weights, 4, 1, 0, three), InternalFault);
    EXPECT_EQ(skip_block_sums(weights, 0, 5, 0, {}), B256::zero());
  }
}

}  // namespace
}  // namespace morvat
