/*
 * Tests the small routines built on B256: geometric sequences and their zip with a slice,
 * bitsliced products of graded polynomials, and vector operations that scale, accumulate or change
 * basis. Expected values are built from ordinary field operations or known monomials. Arguments
 * out of range must raise InternalFault.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "field/b256_vector_ops.h"
#include "field/graded_bitsliced.h"
#include "field/power_sequence.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"

namespace morvat {
namespace {

B256 rnd(std::mt19937_64& g) { return {{g(), g()}, {g(), g()}}; }

TEST(PowerSequence, StepsGeometricallyAndStopsWhenExhausted) {
  std::mt19937_64 g(1);
  const B256 x0 = rnd(g), ratio = rnd(g), factor = rnd(g);
  PowerSequence seq{x0, ratio, factor};
  B256 want = x0;
  for (int i = 0; i < 5; ++i) {
    auto p = seq.step();
    ASSERT_TRUE(p);
    // Each step returns the current value and its product with factor, and only then multiplies
    // the current value by ratio. The third step therefore gives x0 * ratio^2.
    EXPECT_EQ(p->first, want);
    EXPECT_EQ(p->second, want * factor);
    want = want * ratio;
  }
  PowerSequence ones{x0, B256::one(), factor};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ones.step()->first, x0);
  // A sequence without a current value is exhausted: step returns nothing and leaves it that way.
  PowerSequence empty{std::nullopt, ratio, factor};
  EXPECT_FALSE(empty.step());
  EXPECT_FALSE(empty.current);
}

TEST(PowerSequence, ZipStopsAtTheEndOfTheSliceWithoutStepping) {
  std::mt19937_64 g(2);
  std::vector<B256> items = {rnd(g), rnd(g)};
  const B256 x0 = rnd(g), ratio = rnd(g);
  PowerSequenceZip zip{items, 0, {x0, ratio, B256::one()}};
  auto a = zip.next();
  auto b = zip.next();
  ASSERT_TRUE(a && b);
  // The zip hands out a pointer into the slice, not a copy, so the items must outlive its use.
  EXPECT_EQ(a->first, &items[0]);
  EXPECT_EQ(b->second.first, x0 * ratio);
  EXPECT_FALSE(zip.next());
  // Two items mean two steps. The call that found the end must not advance the sequence, or this
  // would be x0 * ratio^3.
  EXPECT_EQ(*zip.sequence.current, x0 * ratio * ratio);
}

// Word 10 * block + m holds the coefficient of z^block times monomial m, one bit for each of 64
// instances; all bits set puts the monomial in every instance. The cases below show the order of
// m: 0 is 1, 1 is u, 2 is v, then u^2, u v, v^2, with the cubics from 6.
GradedBitsliced monomial(unsigned block, unsigned m) {
  GradedBitsliced v{};
  v[10 * block + m] = ~0ull;
  return v;
}

TEST(GradedBitsliced, MonomialProductsLandAtTheirIndex) {
  struct Case {
    unsigned bi, mi, bj, mj, block, index;
  } cases[] = {
      {0, 1, 0, 1, 0, 3},  // u u
      {0, 1, 0, 2, 0, 4},  // u v
      {0, 2, 0, 2, 0, 5},  // v v
      {1, 2, 2, 0, 3, 2},  // z v * z^2 = z^3 v
      {0, 3, 1, 1, 1, 6},  // u^2 * z u = z u^3
      {0, 4, 0, 2, 0, 8},  // u v * v = u v^2
  };
  for (const auto& c : cases) {
    const auto r = graded_product_bitsliced(monomial(c.bi, c.mi), monomial(c.bj, c.mj));
    // Exactly one of the 40 words may be set, so stray terms fail as well as misplaced ones.
    for (unsigned w = 0; w < 40; ++w) EXPECT_EQ(r[w], w == 10 * c.block + c.index ? ~0ull : 0) << w;
  }
  // z^3 * z is truncated away.
  EXPECT_EQ(graded_product_bitsliced(monomial(3, 0), monomial(1, 0)), GradedBitsliced{});
  // Index 6 is u^3, and times u it has degree 4, which has no place among the ten monomials.
  // Unlike excess powers of z, which are dropped, this is a fault.
  EXPECT_THROW(graded_product_bitsliced(monomial(0, 6), monomial(0, 1)), InternalFault);
}

TEST(GradedBitsliced, ProductIsBilinearPerInstance) {
  std::mt19937_64 g(3);
  // Degree-1 values times degree-2 values never overflow.
  auto low = [&](unsigned max_m) {
    // Fills the first max_m monomials in all four z blocks: 3 gives degree at most 1 in u and v, 6
    // gives degree at most 2.
    GradedBitsliced v{};
    for (unsigned z = 0; z < 4; ++z)
      for (unsigned m = 0; m < max_m; ++m) v[10 * z + m] = g();
    return v;
  };
  const auto a = low(3), b = low(6), c = low(6);
  EXPECT_EQ(graded_product_bitsliced(a, add_b256_array10(b, c)),
            add_b256_array10(graded_product_bitsliced(a, b), graded_product_bitsliced(a, c)));
}

TEST(B256VectorOps, AccumulateScaledPair) {
  std::mt19937_64 g(4);
  std::vector<B256Pair> table = {{rnd(g), rnd(g)}, {rnd(g), rnd(g)}};
  // Starting from zero and one shows that products are added to the accumulator. The two lanes
  // stay separate, and index 2 is already past the table.
  PairAccumulator acc{B256::zero(), B256::one(), table.data(), table.size()};
  const B256Pair r{rnd(g), rnd(g)};
  accumulate_scaled_pair(acc, 1, r);
  EXPECT_EQ(acc.acc0, table[1].first * r.first);
  EXPECT_EQ(acc.acc1, B256::one() + table[1].second * r.second);
  EXPECT_THROW(accumulate_scaled_pair(acc, 2, r), InternalFault);
}

TEST(B256VectorOps, MulBasisChangedConvertsTheTowerOperand) {
  std::mt19937_64 g(6);
  const B256 b = rnd(g), a = rnd(g);
  EXPECT_EQ(b256_mul_basis_changed(B256::one(), b), b);
  EXPECT_EQ(b256_mul_basis_changed(B256::zero(), b), B256::zero());
  // The first operand is in tower form and the second is not, so converting a beforehand must give
  // the ordinary product. Zero and one read the same in both forms.
  EXPECT_EQ(b256_mul_basis_changed(poly_to_tower(a), b), a * b);
}

TEST(B256VectorOps, SlicesParallelIsOneEqExpansionStep) {
  std::mt19937_64 g(5);
  // Lengths below, at and above 16384, the third field of each slice; 40000 is two runs of that
  // length and a rest of 7232.
  for (size_t g_len : {size_t{1}, size_t{100}, size_t{16384}, size_t{40000}}) {
    std::vector<B256> table(2 * g_len);
    for (size_t i = 0; i < g_len; ++i) table[i] = rnd(g);
    const std::vector<B256> old(table.begin(), table.begin() + g_len);
    const B256 r = rnd(g);
    // The first slice is both source and output: the second gets old * r, the first old * (1 + r).
    // Each old value must be read before it is overwritten. The two results add up to the old
    // value.
    mul_b256_slices_parallel({table.data(), g_len, 16384}, {table.data() + g_len, g_len, 16384}, r,
                             B256::one() + r);
    for (size_t j = 0; j < g_len; ++j) {
      ASSERT_EQ(table[j + g_len], old[j] * r);
      ASSERT_EQ(table[j], old[j] * (B256::one() + r));
    }
  }
  std::vector<B256> t(4);
  // Faults: a third field of 0, then slices of unequal length, 3 against 1.
  EXPECT_THROW(mul_b256_slices_parallel({t.data(), 2, 0}, {t.data() + 2, 2, 2}, B256::one(), B256::one()),
               InternalFault);
  EXPECT_THROW(mul_b256_slices_parallel({t.data(), 3, 3}, {t.data() + 3, 1, 3}, B256::one(), B256::one()),
               InternalFault);
}

}  // namespace
}  // namespace morvat
