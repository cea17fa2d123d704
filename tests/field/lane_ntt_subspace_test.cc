/*
 * Checks the evaluation of a coefficient vector at chosen positions only, by ntt_subspace and its
 * in-place form. In a position p the low m bits pick a point and the bits from m up pick a coset.
 * The reference, by_full_schedule, transforms the whole vector for each touched coset and reads
 * the wanted cells; the subspace helpers supply the scratch and output buffers. The tests vary the
 * vector size, the spread of positions, the thread count and the kernel level, and end with the
 * density rule and the refused arguments.
 */
#include "field/lane_ntt_subspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "field/cantor_basis.h"
#include "field/lane_ntt.h"
#include "tests/field/kernel_levels.h"
#include "tests/field/lane_fields.h"
#include "platform/internal_fault.h"
#include "platform/worker_pool.h"
#include "tests/field/ntt_reference.h"

namespace morvat {
namespace {

using testing::Lane;
using testing::random_vector;

// The lane schedule of every touched coset c (shift sum of beta_(m+j) over
// the set bits j of c), read at the positions.
template <class F>
std::vector<F> by_full_schedule(const std::vector<F>& coeffs, uint64_t m, const std::vector<uint64_t>& positions) {
  const CantorBasis<F> basis = Lane<F>::basis();
  const std::vector<F> table = lane_twiddle_table(basis, m);
  const LaneNttDomain<F> domain{table.data(), table.size(), basis};
  // One transformed copy of the coefficients for each coset, made on first use, so that positions
  // in the same coset share a single transform.
  std::map<uint64_t, std::vector<F>> blocks;
  std::vector<F> out;
  for (uint64_t p : positions) {
    // With m = 4, position 19 is in coset 19 >> 4 = 1 and is read at index 19 & 15 = 3.
    const uint64_t c = m >= 64 ? 0 : p >> m;
    auto it = blocks.find(c);
    if (it == blocks.end()) {
      std::vector<F> y = coeffs;
      const LaneOffsets<F> s = lane_layer_offsets(lane_basis_sum(basis, c, m), m);
      ntt_schedule(std::span<F>(y), domain, std::span<const F>(s).first(m), m);
      it = blocks.emplace(c, std::move(y)).first;
    }
    out.push_back(it->second[p & ((uint64_t{1} << m) - 1)]);
  }
  return out;
}

template <class F>
std::vector<F> subspace(const std::vector<F>& coeffs, uint64_t m, const std::vector<uint64_t>& positions,
                        const LaneOffsets<F>& offsets = {}) {
  const CantorBasis<F> basis = Lane<F>::basis();
  // The scratch is one cell shorter than the vector: 15 for 16 coefficients, which the last test
  // shows to be enough while 14 is refused. For m = 0 the difference would be zero, and the added
  // one keeps the buffer from being empty.
  std::vector<F> scratch(coeffs.size() - 1 + (m == 0)), out(positions.size());
  const std::vector<F> before = coeffs;
  ntt_subspace(basis, std::span<const F>(coeffs), m, std::span<const uint64_t>(positions),
               std::span<const F>(offsets), std::span<F>(scratch), std::span<F>(out));
  EXPECT_EQ(coeffs, before) << "the coefficients are only read";
  return out;
}

// The in-place entry on a copy of the coefficients.
template <class F>
std::vector<F> subspace_in_place(std::vector<F> coeffs, uint64_t m, const std::vector<uint64_t>& positions) {
  // coeffs is a copy of the caller's vector, so the transform may overwrite it. The positions must
  // lie in one coset; the last test shows that two are refused.
  const CantorBasis<F> basis = Lane<F>::basis();
  std::vector<F> scratch(coeffs.size() - 1 + (m == 0)), out(positions.size());
  const LaneOffsets<F> offsets{};
  ntt_subspace_in_place(basis, std::span<F>(coeffs), m, std::span<const uint64_t>(positions),
                        std::span<const F>(offsets), std::span<F>(scratch), std::span<F>(out));
  return out;
}

std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
  // Duplicates are kept. Every position list in these tests is handed over in ascending order.
  std::sort(v.begin(), v.end());
  return v;
}

// Positions touching `count` of the 32 sub-vectors of the first dense check
// (bits m - 6 .. m - 2 of a lower-half position), a few points in each.
std::vector<uint64_t> spread(uint64_t m, size_t count, uint64_t coset, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<uint64_t> sub(32);
  for (size_t i = 0; i < 32; ++i) sub[i] = i;
  std::shuffle(sub.begin(), sub.end(), g);
  std::vector<uint64_t> out;
  // The shuffled numbers are distinct, so exactly count sub-vectors are touched, by three points
  // each, which may coincide. sub[i] is at most 31, so sub[i] << (m - 6) stays below bit m - 1 and
  // the position is in the lower half. This needs m of at least 6 and count of at most 32.
  for (size_t i = 0; i < count; ++i)
    for (int rep = 0; rep < 3; ++rep)
      out.push_back((coset << m) | (sub[i] << (m - 6)) | (g() & ((uint64_t{1} << (m - 6)) - 1)));
  return sorted(out);
}

template <class F>
class LaneSubspaceTyped : public ::testing::Test {};
using LaneFields = ::testing::Types<B32, B64, B128>;
TYPED_TEST_SUITE(LaneSubspaceTyped, LaneFields);

TYPED_TEST(LaneSubspaceTyped, OnePositionIsTheDefinitionAtItsPoint) {
  using F = TypeParam;
  const CantorBasis<F> basis = Lane<F>::basis();
  std::mt19937_64 g(1);
  for (uint64_t m : {1, 2, 5, 9}) {
    const std::vector<F> coeffs = random_vector<F>(size_t{1} << m, m);
    const F shift = testing::random_element<F>(g);
    const LaneOffsets<F> offsets = lane_layer_offsets(shift, m);
    for (int rep = 0; rep < 6; ++rep) {
      const uint64_t p = g() & ((uint64_t{1} << (m + 4)) - 1);
      // The point of p is the shift plus the sum of beta_j over the set bits j of p, coset bits
      // included: p = 5 gives shift + beta_0 + beta_2. The function under test gets the shift
      // through offsets and must add the coset part itself.
      F z = shift + lane_basis_sum(basis, p, 0);
      EXPECT_EQ(subspace(coeffs, m, {p}, offsets)[0], testing::evaluate_novel_basis(coeffs, z)) << "m " << m << " p " << p;
    }
  }
}

TYPED_TEST(LaneSubspaceTyped, LayerZeroPairIsX0AndX0PlusX1) {
  using F = TypeParam;
  const std::vector<F> x = random_vector<F>(2, 2);
  const std::vector<F> out = subspace(x, 1, {0, 1});
  // The vector stands for x0 + x1 X, and positions 0 and 1 are the points 0 and beta_0 = 1.
  EXPECT_EQ(out[0], x[0]);
  EXPECT_EQ(out[1], x[0] + x[1]);
}

TYPED_TEST(LaneSubspaceTyped, SingleCoefficientGoesToEveryPosition) {
  using F = TypeParam;
  const std::vector<F> x = random_vector<F>(1, 3);
  // With m = 0 each position is a coset of its own and the polynomial is a constant.
  for (const F& y : subspace(x, 0, {0, 4, 9, 9})) EXPECT_EQ(y, x[0]);
}

// Small and medium vectors (the pass alone, and steps above it), positions
// in several cosets with repeats, runs wholly in either half.
TYPED_TEST(LaneSubspaceTyped, MatchesTheFullScheduleAtTheSamePositions) {
  using F = TypeParam;
  std::mt19937_64 g(4);
  for (uint64_t m : {2, 3, 7, 12, 16}) {
    const std::vector<F> coeffs = random_vector<F>(size_t{1} << m, 40 + m);
    const uint64_t n = uint64_t{1} << m, f = n / 2;
    std::vector<std::vector<uint64_t>> cases = {
        {0},
        {n - 1},
        {0, 0, 1, 1, n - 1},
        {0, f - 1, f - 1},                  // lower half only
        {f, f, n - 1},                      // upper half only
        {3, n + 3, 2 * n + f, 5 * n + 1},   // four cosets
    };
    std::vector<uint64_t> random_set;
    // Draws from four cosets; for m = 2 these hold only 16 positions, so 40 draws must repeat
    // some.
    for (int i = 0; i < 40; ++i) random_set.push_back(g() % (4 * n));
    cases.push_back(sorted(random_set));
    std::vector<uint64_t> all(n);
    for (uint64_t p = 0; p < n; ++p) all[p] = 2 * n + p;  // a whole coset
    cases.push_back(all);
    for (const auto& positions : cases)
      ASSERT_EQ(subspace(coeffs, m, positions), by_full_schedule(coeffs, m, positions))
          << "m " << m << " first " << positions[0] << " count " << positions.size();
  }
}

// A vector of 4 MiB: 16 touched sub-vectors of 32 take the dense path, 15
// the sparse one; both equal the full schedule, at every thread count.
TYPED_TEST(LaneSubspaceTyped, DenseAndSparsePathsOnALargeVector) {
  using F = TypeParam;
  // The base-2 logarithm of the number of cells in 4 MiB: 20 for a 4-byte cell, 18 for a 16-byte
  // one.
  const uint64_t m = std::countr_zero((size_t{4} << 20) / sizeof(F));
  const std::vector<F> coeffs = random_vector<F>(size_t{1} << m, 50);
  const std::vector<uint64_t> dense = spread(m, 16, 1, 51), sparse = spread(m, 15, 1, 52);
  const uint32_t shift = static_cast<uint32_t>(m - 6);
  // Dropping the m - 6 low bits leaves the sub-vector number. 32 sub-vectors count as dense from
  // 2^(5-1) = 16 touched ones, so 16 and 15 fall on either side of the threshold.
  EXPECT_TRUE(positions_dense(dense, shift, 5));
  EXPECT_FALSE(positions_dense(sparse, shift, 5));
  // Both halves of a coset, lower dense and upper sparse, and a second coset.
  std::vector<uint64_t> mixed = dense;
  // Setting bit m - 1 moves these positions to the upper half, where 3 of 32 sub-vectors is
  // sparse; the 20 of coset 2 are dense again.
  for (uint64_t p : spread(m, 3, 1, 53)) mixed.push_back(p | (uint64_t{1} << (m - 1)));
  for (uint64_t p : spread(m, 20, 2, 54)) mixed.push_back(p);
  mixed = sorted(mixed);
  const std::vector<const std::vector<uint64_t>*> sets = {&dense, &sparse, &mixed};
  for (const std::vector<uint64_t>* positions : sets) {
    const std::vector<F> expected = by_full_schedule(coeffs, m, *positions);
    for (size_t threads : {1, 3, 8}) {
      std::unique_ptr<WorkerPool> pool = WorkerPool::create({threads, 16u << 20, {}});
      std::vector<F> got;
      // The body runs inside the pool and fills got by reference, so got is read only after
      // install returns; the expected values were computed outside the pool.
      pool->install([&] { got = subspace(coeffs, m, *positions); });
      ASSERT_EQ(got, expected) << "threads " << threads << " count " << positions->size();
    }
  }
}

TYPED_TEST(LaneSubspaceTyped, EveryPositionOfALargeCosetIsTheFullSchedule) {
  using F = TypeParam;
  const uint64_t m = std::countr_zero((size_t{1} << 20) / sizeof(F)) + 1;  // 2 MiB
  const std::vector<F> coeffs = random_vector<F>(size_t{1} << m, 60);
  std::vector<uint64_t> all(size_t{1} << m);
  for (size_t p = 0; p < all.size(); ++p) all[p] = (uint64_t{3} << m) | p;
  std::unique_ptr<WorkerPool> pool = WorkerPool::create({6, 16u << 20, {}});
  std::vector<F> got;
  pool->install([&] { got = subspace(coeffs, m, all); });
  ASSERT_EQ(got, by_full_schedule(coeffs, m, all));
}

// One coset in place: small vectors (the pass alone), medium ones, and a
// 4 MiB one whose runs of consecutive positions (a queried subtree's cells)
// touch half of the next 4, 8 or 16 sub-vectors, so that groups of two to
// four layers run in full; on 1, 3 and 8 threads.
TYPED_TEST(LaneSubspaceTyped, InPlaceOnOneCosetMatchesTheFullSchedule) {
  using F = TypeParam;
  std::mt19937_64 g(5);
  for (uint64_t m : {1, 2, 7, 12, 16}) {
    const std::vector<F> coeffs = random_vector<F>(size_t{1} << m, 90 + m);
    // c is the first position of coset 3, and each case stays within c to c + n - 1, as the
    // in-place form requires.
    const uint64_t n = uint64_t{1} << m, f = n / 2, c = 3 * n;
    std::vector<std::vector<uint64_t>> cases = {{c}, {c + n - 1}, {c, c, c + f - 1}, {c + f, c + n - 1}};
    std::vector<uint64_t> random_set, all;
    for (int i = 0; i < 40; ++i) random_set.push_back(c + g() % n);
    cases.push_back(sorted(random_set));
    for (uint64_t p = 0; p < n; ++p) all.push_back(c + p);
    cases.push_back(all);
    for (const auto& positions : cases)
      ASSERT_EQ(subspace_in_place(coeffs, m, positions), by_full_schedule(coeffs, m, positions))
          << "m " << m << " count " << positions.size();
  }
  const uint64_t m = std::countr_zero((size_t{4} << 20) / sizeof(F));
  const std::vector<F> coeffs = random_vector<F>(size_t{1} << m, 91);
  std::vector<std::vector<uint64_t>> sets = {spread(m, 16, 2, 92), spread(m, 15, 2, 93)};
  for (uint64_t k : {2, 3, 4}) {
    // Runs of 256 in 2^(k-1) of the 2^k sub-vectors of the top group.
    std::vector<uint64_t> runs;
    // The step of two takes half of the 2^k sub-vectors, for k = 3 numbers 0, 2, 4 and 6, which
    // just reaches the density threshold 2^(k-1). Below them come 14 bits, 6 random and 8 from i;
    // m is at least 18 here, so m - k is at least 14 and the fields do not overlap.
    for (uint64_t sub = 0; sub < (uint64_t{1} << k); sub += 2)
      for (uint64_t i = 0; i < 256; ++i)
        runs.push_back((uint64_t{2} << m) | (sub << (m - k)) | ((g() % 64) << 8) | i);
    sets.push_back(sorted(runs));
  }
  for (const std::vector<uint64_t>& positions : sets) {
    const std::vector<F> expected = by_full_schedule(coeffs, m, positions);
    for (size_t threads : {1, 3, 8}) {
      std::unique_ptr<WorkerPool> pool = WorkerPool::create({threads, 16u << 20, {}});
      std::vector<F> got;
      pool->install([&] { got = subspace_in_place(coeffs, m, positions); });
      ASSERT_EQ(got, expected) << "threads " << threads << " count " << positions.size();
    }
  }
}

// At each kernel level, against the full schedule at the portable level.
template <class F>
void check_at_this_level() {
  const uint64_t m = 12;
  const std::vector<F> coeffs = random_vector<F>(size_t{1} << m, 70);
  const std::vector<uint64_t> positions = {5, 77, 1000, 2048, 4095, 4096 + 17};
  // The expected values come from the portable kernels. The level under test has to be set again
  // before the calls below, or they would run the portable kernels too.
  const KernelLevel level = kernel_level();
  set_kernel_level(KernelLevel::Portable);
  const std::vector<F> expected = by_full_schedule(coeffs, m, positions);
  set_kernel_level(level);
  ASSERT_EQ(subspace(coeffs, m, positions), expected);
  // Leaves out 4096 + 17, which is in coset 1; the other five are in coset 0 and can go through
  // the in-place form.
  std::vector<uint64_t> one_coset(positions.begin(), positions.end() - 1);
  ASSERT_EQ(subspace_in_place(coeffs, m, one_coset), std::vector<F>(expected.begin(), expected.end() - 1));
}

using LaneSubspaceLevels = testing::KernelLevelTest;
TEST_P(LaneSubspaceLevels, B32SameAsThePortableLevel) { check_at_this_level<B32>(); }
TEST_P(LaneSubspaceLevels, B64SameAsThePortableLevel) { check_at_this_level<B64>(); }
TEST_P(LaneSubspaceLevels, B128SameAsThePortableLevel) { check_at_this_level<B128>(); }
INSTANTIATE_KERNEL_LEVELS(LaneSubspaceLevels);

TEST(LaneSubspace, PositionsDenseCountsGroups) {
  // Dense means that the distinct values of P >> shift number at least 2^(k-1). In the last case
  // the groups are 0, 0, 1, 2, 3, 3, four distinct ones against a threshold of 4. An empty list
  // has no groups and is not dense.
  const struct {
    std::vector<uint64_t> positions;
    uint32_t shift, k;
    bool dense;
  } cases[] = {
      {{}, 0, 1, false},
      {{7}, 3, 1, true},
      {{7}, 3, 2, false},
      {{0, 1, 2, 3}, 2, 2, false},         // one group of P >> 2
      {{0, 4}, 2, 2, true},                // two groups reach 2^(2-1)
      {{0, 4, 8, 12}, 2, 3, true},         // four groups reach 2^(3-1)
      {{0, 4, 5, 6}, 2, 3, false},         // two groups
      {{0, 1, 9, 17, 25, 26}, 3, 3, true}, // 0, 1, 2, 3
  };
  for (const auto& c : cases) EXPECT_EQ(positions_dense(c.positions, c.shift, c.k), c.dense) << c.positions.size();
}

TEST(LaneSubspace, BrokenPreconditionsAreInternalFaults) {
  const CantorBasis<B32> basis = Lane<B32>::basis();
  const std::vector<B32> x = random_vector<B32>(16, 80);
  const LaneOffsets<B32> s{};
  const std::vector<uint64_t> pos = {1, 2, 3};
  std::vector<B32> scratch(15), short_scratch(14), out(3), few(2);
  const auto call = [&](std::span<const B32> coeffs, uint64_t m, std::span<B32> scr, std::span<B32> o) {
    ntt_subspace(basis, coeffs, m, std::span<const uint64_t>(pos), std::span<const B32>(s), scr, o);
  };
  // The call with valid arguments comes first: each later use of this lambda differs from it in
  // one argument, so that argument is the cause of the throw.
  EXPECT_NO_THROW(call(x, 4, scratch, out));
  EXPECT_THROW(call(x, 4, short_scratch, out), InternalFault);
  EXPECT_THROW(call(x, 4, scratch, few), InternalFault);
  EXPECT_THROW(call(std::span<const B32>(x).first(15), 4, scratch, out), InternalFault);
  EXPECT_THROW(ntt_pass(basis, std::span<const B32>(x), 3, std::span<const uint64_t>(), std::span<const B32>(s),
                        std::span<B32>(scratch), std::span<B32>(out)),
               InternalFault);
  // In place: one coset only.
  std::vector<B32> y = x;
  // For m = 4, position 3 is in coset 0 and 17 in coset 1.
  const std::vector<uint64_t> two_cosets = {3, 17};
  EXPECT_THROW(ntt_subspace_in_place(basis, std::span<B32>(y), 4, std::span<const uint64_t>(two_cosets),
                                     std::span<const B32>(s), std::span<B32>(scratch), std::span<B32>(out)),
               InternalFault);
  EXPECT_THROW(ntt_subspace_in_place(basis, std::span<B32>(y), 4, std::span<const uint64_t>(pos),
                                     std::span<const B32>(s), std::span<B32>(short_scratch), std::span<B32>(out)),
               InternalFault);
  // Coset 2^28 of a 16-element code needs beta_32, beyond the B32 chain.
  const std::vector<uint64_t> far = {uint64_t{1} << 32};
  EXPECT_THROW(ntt_subspace(basis, std::span<const B32>(x), 4, std::span<const uint64_t>(far),
                            std::span<const B32>(s), std::span<B32>(scratch), std::span<B32>(out)),
               InternalFault);
}

}  // namespace
}  // namespace morvat
