/*
 * Checks the B8 and B16 lane kernels against a portable product applied to one element at a time.
 * check_all covers the products, the scaled sums and the butterfly runs for both types; the B16
 * tests add the wide path, where products gather unreduced in 32-bit accumulators and are reduced
 * once at the end. The last test ties the portable product to the field's own operator, so the
 * reference is itself checked.
 */
#include "field/small_lane_butterfly.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kernel_levels.h"

namespace morvat {
namespace {

template <class F>
std::vector<F> random_lanes(std::mt19937_64& rng, size_t n) {
  std::vector<F> v(n);
  // The cast keeps the low bits of each 64-bit draw that fit the lane's storage type.
  for (F& x : v) x = F{static_cast<decltype(F{}.v)>(rng())};
  return v;
}

template <class F>
F reference_mul(F a, F b) {
  return detail::lane_mul_portable(a, b);
}

// Separate fixture names let B8 and B16 be instantiated and reported apart.
class SmallLaneB8 : public testing::KernelLevelTest {};
class SmallLaneB16 : public testing::KernelLevelTest {};
INSTANTIATE_KERNEL_LEVELS(SmallLaneB8);
INSTANTIATE_KERNEL_LEVELS(SmallLaneB16);

// Every entry point against one element at a time with the reference product,
// on lengths with and without a tail past the vector width.
template <class F>
void check_all() {
  std::mt19937_64 rng(F::kBits);
  for (size_t n : {1u, 7u, 8u, 15u, 16u, 17u, 33u, 64u, 100u}) {
    const std::vector<F> a = random_lanes<F>(rng, n), b = random_lanes<F>(rng, n);
    const F w = random_lanes<F>(rng, 1)[0];
    std::vector<F> out(n), expected(n);
    lane_mul(out.data(), a.data(), b.data(), n);
    for (size_t j = 0; j < n; ++j) expected[j] = reference_mul(a[j], b[j]);
    EXPECT_EQ(out, expected) << n;
    lane_mul_add(out.data(), a.data(), b.data(), n, w);
    for (size_t j = 0; j < n; ++j) expected[j] = a[j] + reference_mul(w, b[j]);
    EXPECT_EQ(out, expected) << n;
    // The output here overlaps the first input completely, so the comparison uses the untouched
    // values in a.
    std::vector<F> in_place = a;
    lane_mul(in_place.data(), in_place.data(), b.data(), n);
    for (size_t j = 0; j < n; ++j) EXPECT_EQ(in_place[j], reference_mul(a[j], b[j]));
  }
  for (size_t half : {1u, 4u, 8u, 16u, 32u}) {
    for (size_t blocks : {1u, 3u, 8u}) {
      const std::vector<F> data = random_lanes<F>(rng, 2 * half * blocks);
      const std::vector<F> table = random_lanes<F>(rng, blocks);
      const F base = random_lanes<F>(rng, 1)[0];
      std::vector<F> fwd = data, expected = data;
      lane_forward_run(LaneRun<F>{fwd.data(), blocks, half, table.data(), base});
      for (size_t q = 0; q < blocks; ++q) {
        const F w = base + table[q];
        for (size_t j = 0; j < half; ++j) {
          F& u = expected[2 * half * q + j];
          F& v = expected[2 * half * q + half + j];
          u = u + reference_mul(w, v);
          v = v + u;
        }
      }
      EXPECT_EQ(fwd, expected) << half << " " << blocks;
      // The inverse runs on the forward output with the same table and base, so it must give back
      // the original data.
      lane_inverse_run(LaneRun<F>{fwd.data(), blocks, half, table.data(), base});
      EXPECT_EQ(fwd, data) << half << " " << blocks;
    }
  }
}

TEST_P(SmallLaneB8, EveryEntryPointMatchesTheReference) { check_all<B8>(); }
TEST_P(SmallLaneB16, EveryEntryPointMatchesTheReference) { check_all<B16>(); }

// A sum of unreduced products, reduced once, is the sum of the reduced
// products; on lengths with and without a tail, with all-ones lanes and
// weights (the largest carry-less products).
TEST_P(SmallLaneB16, WideSumsReduceToTheSumOfProducts) {
  std::mt19937_64 rng(16);
  for (size_t n : {1u, 7u, 8u, 15u, 16u, 17u, 33u, 64u, 100u}) {
    for (bool ones : {false, true}) {
      // Two 16-bit lanes have a carry-less product of at most 31 bits, so 32 bits hold it, and
      // sums are XORs that cannot overflow.
      std::vector<uint32_t> acc(n, 0);
      // expected starts from out because the reduction adds onto what out already holds.
      std::vector<B16> out = random_lanes<B16>(rng, n), expected = out;
      for (int k = 0; k < 5; ++k) {
        std::vector<B16> a = random_lanes<B16>(rng, n);
        B16 w = random_lanes<B16>(rng, 1)[0];
        if (ones) {
          for (B16& x : a) x = B16{0xffff};
          w = B16{0xffff};
        }
        lane_mul_acc_wide(acc.data(), a.data(), n, w);
        for (size_t j = 0; j < n; ++j) expected[j] = expected[j] + reference_mul(w, a[j]);
      }
      lane_add_reduced_wide(out.data(), acc.data(), n);
      EXPECT_EQ(out, expected) << n << " " << ones;
    }
  }
}

// Many sources in one pass: the same sums as one source at a time.
TEST_P(SmallLaneB16, WideSumsOfManySourcesInOnePass) {
  std::mt19937_64 rng(17);
  for (size_t n : {1u, 15u, 16u, 33u, 256u}) {
    for (size_t count : {1u, 3u, 8u, 9u, 20u}) {
      // The five extra elements between sources catch a kernel that takes n as the stride.
      const size_t stride = n + 5;
      std::vector<B16> a = random_lanes<B16>(rng, stride * count), w = random_lanes<B16>(rng, count);
      a[0] = B16{0xffff};
      w[0] = B16{0xffff};
      // Starting at 7 instead of zero shows that both forms add to the accumulators rather than
      // overwrite them.
      std::vector<uint32_t> one(n, 7), many(n, 7);
      for (size_t t = 0; t < count; ++t) lane_mul_acc_wide(one.data(), a.data() + t * stride, n, w[t]);
      lane_mul_acc_wide_many(many.data(), a.data(), stride, w.data(), count, n);
      EXPECT_EQ(many, one) << n << " " << count;
    }
  }
}

TEST(SmallLane, ReferenceProductsAreTheFieldProducts) {
  for (unsigned a = 0; a < 256; ++a)
    for (unsigned b = 0; b < 256; ++b)
      ASSERT_EQ(detail::lane_mul_portable(B8{static_cast<uint8_t>(a)}, B8{static_cast<uint8_t>(b)}),
                B8{static_cast<uint8_t>(a)} * B8{static_cast<uint8_t>(b)});
  std::mt19937_64 rng(5);
  // B8 has 65536 pairs and is checked in full above; B16 has 2^32, so 100000 random pairs are
  // sampled.
  for (int i = 0; i < 100000; ++i) {
    const B16 a{static_cast<uint16_t>(rng())}, b{static_cast<uint16_t>(rng())};
    ASSERT_EQ(detail::lane_mul_portable(a, b), a * b);
  }
}

}  // namespace
}  // namespace morvat
