/*
 * Checks the additive transform, which turns coefficients in the novel polynomial basis into
 * values at the points shift + span(beta_0 .. beta_(log_n - 1)), and its inverse. Small sizes are
 * compared with direct evaluation at each point. The faster paths (kernel levels, worker pools,
 * group passes) are then compared with a slower path that does the same work. Inputs come from
 * fixed seeds, so a failure repeats on the next run.
 */
#include "field/additive_ntt.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "field/cantor_basis.h"
#include "field/mul_batch.h"
#include "field/multi_column_ntt.h"
#include "platform/worker_pool.h"
#include "tests/field/kernel_levels.h"
#include "tests/field/ntt_reference.h"

namespace morvat {
namespace {

B256 rnd(std::mt19937_64& g) { return testing::random_element<B256>(g); }
using testing::random_vector;

AdditiveNtt make(uint32_t log_n) {
  Result<AdditiveNtt, NttError> r = AdditiveNtt::create(log_n);
  if (!r.ok()) ADD_FAILURE() << "no transform of log size " << log_n;
  return std::move(r).value();
}

// Built once, on first use, and shared by the tests. With 64 elements, beta_(log_n) exists for any
// log size the transform accepts, up to 63.
const CantorBasis<B256>& basis64() {
  static const CantorBasis<B256> b = cantor_basis_b256(64).value();
  return b;
}

// The point of index x: shift + sum of beta_b over the set bits b of x.
B256 point(const B256& shift, uint64_t x) {
  // The loop ends after the highest set bit of x, so x = 0 gives the shift itself and x = 5 gives
  // shift + beta_0 + beta_2.
  B256 p = shift;
  for (unsigned b = 0; x >> b; ++b)
    if ((x >> b) & 1) p += basis64()[b];
  return p;
}

// Shifts that stress different cases: zero, one, the first basis element outside the transform's
// span, a point inside the span (the same point set as shift zero, in another order), a random
// element and t. The basis must have an element at index log_n.
std::vector<B256> shifts_for(uint32_t log_n, uint64_t seed) {
  std::mt19937_64 g(seed);
  B256 inside{};  // a point of span(beta_0 .. beta_(log_n - 1))
  for (uint32_t b = 0; b < log_n; ++b)
    if (g() & 1) inside += basis64()[b];
  return {B256::zero(), B256::one(), basis64()[log_n], inside, rnd(g), B256::t()};
}

TEST(AdditiveNtt, ForwardMatchesDirectEvaluationForLogSizes1To8) {
  for (uint32_t log_n = 1; log_n <= 8; ++log_n) {
    const AdditiveNtt ntt = make(log_n);
    const size_t n = size_t{1} << log_n;
    const std::vector<B256> coeffs = random_vector(n, 100 + log_n);
    // Values and coefficients share one buffer, since the transform works in place; the inverse
    // must therefore be given the same shift to get the coefficients back.
    for (const B256& shift : shifts_for(log_n, log_n)) {
      std::vector<B256> values = coeffs;
      ASSERT_TRUE(ntt.forward(values, shift).ok());
      for (size_t x = 0; x < n; ++x)
        ASSERT_EQ(values[x], testing::evaluate_novel_basis(coeffs, point(shift, x))) << "log_n " << log_n << " index " << x;
      ASSERT_TRUE(ntt.inverse(values, shift).ok());
      ASSERT_EQ(values, coeffs) << "log_n " << log_n;
    }
  }
}

// log_n = 12: t = 10, so block indices of layer 0 at 1,024 and above take
// beta_11 outside the table. Checked at points spread over the whole range.
TEST(AdditiveNtt, LargeBlockIndicesMatchTheDefinition) {
  const uint32_t log_n = 12;
  const AdditiveNtt ntt = make(log_n);
  EXPECT_EQ(ntt.table_log(), 10u);
  EXPECT_EQ(ntt.twiddles().size(), 1024u);
  const size_t n = size_t{1} << log_n;
  const std::vector<B256> coeffs = random_vector(n, 7);
  std::mt19937_64 g(8);
  const B256 shift = rnd(g);
  std::vector<B256> values = coeffs;
  ASSERT_TRUE(ntt.forward(values, shift).ok());
  // Layer 0 works on pairs, so index x lies in block x >> 1. Indices 2047 and 2048 fall in blocks
  // 1,023 and 1,024, the last one inside the table and the first one past it; n - 1 = 4095 is in
  // the last block, 2,047.
  for (size_t x : {size_t{0}, size_t{1}, size_t{2047}, size_t{2048}, size_t{2049}, size_t{3000}, n - 2, n - 1})
    EXPECT_EQ(values[x], testing::evaluate_novel_basis(coeffs, point(shift, x))) << x;
}

TEST(AdditiveNtt, LogSizeOneIsOneButterfly) {
  const AdditiveNtt ntt = make(1);
  ASSERT_EQ(ntt.twiddles().size(), 1u);
  // Block 0 adds no basis elements, so its table entry is zero and the shift alone is the twiddle.
  // The second output differs from the first by a1, because beta_0 is one.
  EXPECT_EQ(ntt.twiddles()[0], B256::zero());
  std::mt19937_64 g(3);
  const B256 a0 = rnd(g), a1 = rnd(g), sigma = rnd(g);
  std::vector<B256> v = {a0, a1};
  ASSERT_TRUE(ntt.forward(v, sigma).ok());
  EXPECT_EQ(v[0], a0 + sigma * a1);
  EXPECT_EQ(v[1], a0 + (sigma + B256::one()) * a1);
}

// Entry j belongs to block j, whose points differ from those of block 0 by basis elements from
// beta_1 on; beta_0 only separates the two halves of a butterfly. So bit b of j selects beta_(b +
// 1): j = 5 gives beta_1 + beta_3. A transform of log size 9 has 2^8 such blocks.
TEST(AdditiveNtt, TwiddleTableSumsBasisElements) {
  const AdditiveNtt ntt = make(9);
  ASSERT_EQ(ntt.twiddles().size(), 256u);
  for (size_t j = 0; j < 256; ++j) {
    B256 want{};
    for (unsigned b = 0; b < 8; ++b)
      if ((j >> b) & 1) want += basis64()[b + 1];
    EXPECT_EQ(ntt.twiddles()[j], want);
  }
}

TEST(AdditiveNtt, WrongLengthsAreRefusedAndLeaveTheDataAlone) {
  const AdditiveNtt ntt = make(5);
  // One short, one long and empty, against the 32 elements of log size 5. The error carries the
  // expected length first, then the one given, and the length must be checked before any element
  // is written.
  for (size_t len : {size_t{31}, size_t{33}, size_t{0}}) {
    std::vector<B256> v = random_vector(len, len);
    const std::vector<B256> before = v;
    EXPECT_EQ(ntt.forward(v, B256::one()), NttError::length_mismatch(32, len));
    EXPECT_EQ(ntt.inverse(v, B256::one()), NttError::length_mismatch(32, len));
    EXPECT_EQ(v, before);
  }
}

TEST(AdditiveNtt, CreateRefusesLogSizesOutsideOneTo63) {
  for (uint32_t log_n : {0u, 64u, 100u}) {
    Result<AdditiveNtt, NttError> r = AdditiveNtt::create(log_n);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), NttError::no_cantor_basis(log_n, 63));
  }
  // The largest size can be created without memory for 2^63 elements, because the twiddle table
  // stops growing at 1,024 entries.
  Result<AdditiveNtt, NttError> ok = AdditiveNtt::create(63);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().twiddles().size(), 1024u);
  EXPECT_EQ(ok.value().basis().dim, 63u);
}

// Coefficients zero from 2^k on: each block of 2^k consecutive points holds the
// values of the same low-degree polynomial on that block's coset.
TEST(AdditiveNtt, LowDegreeInputRepeatsOnEveryBlock) {
  const uint32_t log_n = 9, k = 4;
  const AdditiveNtt big = make(log_n), small = make(k);
  std::vector<B256> coeffs = random_vector(size_t{1} << k, 11);
  std::vector<B256> full(size_t{1} << log_n);
  std::copy(coeffs.begin(), coeffs.end(), full.begin());
  std::mt19937_64 g(12);
  const B256 shift = rnd(g);
  ASSERT_TRUE(big.forward(full, shift).ok());
  // With log_n = 9 and k = 4 there are 32 blocks of 16. The low k bits of block << k are clear, so
  // the block's own shift takes in beta_4 and up, and the small transform adds beta_0 .. beta_3.
  // Block 3 starts at index 48, with shift + beta_4 + beta_5.
  for (uint64_t block = 0; block < (uint64_t{1} << (log_n - k)); ++block) {
    std::vector<B256> part = coeffs;
    ASSERT_TRUE(small.forward(part, point(shift, block << k)).ok());
    for (size_t j = 0; j < part.size(); ++j) ASSERT_EQ(full[(block << k) + j], part[j]);
  }
}

// Each kernel level against the portable one, forward and back.
using AdditiveNttLevels = testing::KernelLevelTest;

TEST_P(AdditiveNttLevels, SameTransformAsThePortableLevel) {
  const AdditiveNtt ntt = make(10);
  const std::vector<B256> coeffs = random_vector(1024, 21);
  std::mt19937_64 g(22);
  const B256 shift = rnd(g);
  std::vector<B256> want = coeffs;
  // The expected values are computed at the portable level before the level under test is
  // selected. Both runs use the same transform object, so they share one twiddle table.
  set_kernel_level(KernelLevel::Portable);
  ASSERT_TRUE(ntt.forward(want, shift).ok());
  set_kernel_level(GetParam());
  std::vector<B256> v = coeffs;
  ASSERT_TRUE(ntt.forward(v, shift).ok());
  EXPECT_EQ(v, want);
  ASSERT_TRUE(ntt.inverse(v, shift).ok());
  EXPECT_EQ(v, coeffs);
}
INSTANTIATE_KERNEL_LEVELS(AdditiveNttLevels);

// The parallel path against the sequential one, on pools of 1, 2 and many
// threads: 2^15 has the one group (11, 15) both ways; 2^17 the forward groups
// (12, 17), (11, 12), the inverse (11, 16), (16, 17).
class AdditiveNttParallel : public ::testing::TestWithParam<size_t> {};

TEST_P(AdditiveNttParallel, EqualsSequential) {
  std::unique_ptr<WorkerPool> pool = WorkerPool::create({GetParam(), 16u << 20, {}});
  for (uint32_t log_n : {15u, 16u, 17u}) {
    const AdditiveNtt ntt = make(log_n);
    const std::vector<B256> coeffs = random_vector(size_t{1} << log_n, log_n);
    std::mt19937_64 g(log_n + 1);
    const B256 shift = rnd(g);
    std::vector<B256> seq = coeffs;
    ASSERT_TRUE(ntt.forward_sequential(seq, shift).ok());
    std::vector<B256> par = coeffs;
    // A failed ASSERT inside the lambda returns from the lambda only; the comparison after it
    // still runs.
    pool->install([&] { ASSERT_TRUE(ntt.forward(par, shift).ok()); });
    ASSERT_EQ(par, seq) << "forward, log_n " << log_n;
    std::vector<B256> seq_inv = seq;
    ASSERT_TRUE(ntt.inverse_sequential(seq_inv, shift).ok());
    ASSERT_EQ(seq_inv, coeffs);
    // par holds the forward values here, so this is a round trip within the parallel path; the
    // sequential round trip was checked just above.
    pool->install([&] { ASSERT_TRUE(ntt.inverse(par, shift).ok()); });
    ASSERT_EQ(par, coeffs) << "inverse, log_n " << log_n;
    // The inverse on its own, from values that are not a forward image.
    std::vector<B256> a = coeffs, b = coeffs;
    ASSERT_TRUE(ntt.inverse_sequential(a, shift).ok());
    pool->install([&] { ASSERT_TRUE(ntt.inverse(b, shift).ok()); });
    ASSERT_EQ(a, b) << "inverse alone, log_n " << log_n;
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, AdditiveNttParallel, ::testing::Values(size_t{1}, size_t{2}, size_t{8}));

// The calls come from the test's own thread, without install. The comparison covers the values
// only, not which thread computed them.
TEST(AdditiveNtt, TransformsFromOffThePoolAreHandedToTheGlobalPool) {
  const AdditiveNtt ntt = make(15);
  const std::vector<B256> coeffs = random_vector(size_t{1} << 15, 5);
  std::vector<B256> a = coeffs, b = coeffs;
  ASSERT_TRUE(ntt.forward(a, B256::one()).ok());
  ASSERT_TRUE(ntt.forward_sequential(b, B256::one()).ok());
  EXPECT_EQ(a, b);
}

// One group pass against the layer passes it stands for.
struct GroupCase {
  // A group stands for layers bottom up to, but not including, top, of a transform of 2^log_n
  // elements. The budget may change how the work is split but must not change the result.
  uint32_t log_n;
  uint64_t bottom;
  uint64_t top;
  size_t budget;
};

// A group sees each top block as 2^(top - bottom) rows of 2^bottom columns, and there are 2^(log_n
// - top) top blocks. The case {14, 9, 11} has 8 blocks of 4 rows with 512 columns each.
TEST(GroupPass, EqualsTheLayerPassesItReplaces) {
  const GroupCase cases[] = {
      {12, 11, 12, 8},   // one layer: R = 2, one twiddle slot per top block
      {12, 7, 12, 1},    // a single top block, never split by top block
      {12, 7, 12, 16},   // a single top block, its columns split
      {13, 4, 9, 4},     // rows of 16 columns: no column split
      {14, 9, 11, 64},   // many top blocks
      {17, 12, 17, 8},   // the first forward group of 2^17
      {11, 0, 5, 4},     // rows of one element
  };
  for (const GroupCase& c : cases) {
    const AdditiveNtt ntt = make(c.log_n);
    std::mt19937_64 g(c.log_n * 100 + c.bottom);
    const B256 shift = rnd(g);
    // The layer passes and the group pass take the same offsets, so a mismatch comes from the
    // passes and not from the shift.
    const NttOffsets offsets = NttOffsets::of(shift, c.log_n);
    const GroupContext ctx{offsets, c.log_n, ntt};
    const size_t n = size_t{1} << c.log_n;
    const std::vector<B256> input = random_vector(n, c.top);
    for (uint8_t forward : {uint8_t{1}, uint8_t{0}}) {
      std::vector<B256> want = input;
      if (forward) {
        // Forward runs from the highest layer down: 11, 10, 9, 8, 7 for the group 7..12. The test
        // comes before the decrement, so a group with bottom 0 still visits layer 0 and then
        // stops.
        for (uint64_t i = c.top; i-- > c.bottom;) ntt.layer_pass(want.data(), n, uint32_t(i), 0, offsets, true);
      } else {
        // The inverse undoes the layers in the opposite order, lowest first.
        for (uint64_t i = c.bottom; i < c.top; ++i) ntt.layer_pass(want.data(), n, uint32_t(i), 0, offsets, false);
      }
      std::vector<B256> got = input;
      group_pass({c.bottom, c.top, forward}, got.data(), n, 0, c.budget, ctx);
      ASSERT_EQ(got, want) << "log_n " << c.log_n << " group " << c.bottom << ".." << c.top << " forward "
                           << int(forward);
      // The same group in the other direction must restore the input, whichever direction went
      // first.
      group_pass({c.bottom, c.top, uint8_t(1 - forward)}, got.data(), n, 0, c.budget, ctx);
      ASSERT_EQ(got, input);
    }
  }
}

}  // namespace
}  // namespace morvat
