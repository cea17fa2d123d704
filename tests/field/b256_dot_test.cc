#include "field/b256_dot.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/field/kernel_levels.h"

namespace morvat {
namespace {

using DotTest = testing::KernelLevelTest;

// Every tail shape of the two- and four-term steps, and a long run whose
// unreduced sums carry many terms before their one reduction.
const size_t kLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17, 4099};

B256 random_b256(std::mt19937_64& rng) { return {{rng(), rng()}, {rng(), rng()}}; }

TEST_P(DotTest, SumsOfProductsMatchScalarProducts) {
  std::mt19937_64 rng(21);
  for (size_t n : kLengths) {
    std::vector<B128> f(n);
    std::vector<B256> a(n), w(n), v(n);
    for (size_t i = 0; i < n; ++i) {
      f[i] = {rng(), rng()};
      a[i] = random_b256(rng);
      w[i] = random_b256(rng);
      v[i] = random_b256(rng);
    }
    B256 fw, fv, aw, av;
    for (size_t i = 0; i < n; ++i) {
      fw += detail::b256_mul_portable(B256::from_b128(f[i]), w[i]);
      fv += detail::b256_mul_portable(B256::from_b128(f[i]), v[i]);
      aw += detail::b256_mul_portable(a[i], w[i]);
      av += detail::b256_mul_portable(a[i], v[i]);
    }
    EXPECT_EQ(dot_b128_b256(f.data(), w.data(), n), fw) << n;
    EXPECT_EQ(dot_b256(a.data(), w.data(), n), aw) << n;
    B256 x, y;
    dot2_b128_b256(f.data(), w.data(), v.data(), n, x, y);
    EXPECT_EQ(x, fw) << n;
    EXPECT_EQ(y, fv) << n;
    dot2_b256(a.data(), w.data(), v.data(), n, x, y);
    EXPECT_EQ(x, aw) << n;
    EXPECT_EQ(y, av) << n;
  }
}

TEST_P(DotTest, PairSums) {
  std::mt19937_64 rng(22);
  for (size_t n : kLengths) {
    std::vector<B256> a(2 * n), b(2 * n);
    for (auto& e : a) e = random_b256(rng);
    for (auto& e : b) e = random_b256(rng);
    B256 want[3];
    for (size_t i = 0; i < n; ++i) {
      want[0] += detail::b256_mul_portable(a[2 * i], b[2 * i]);
      want[1] += detail::b256_mul_portable(a[2 * i + 1], b[2 * i + 1]);
      want[2] += detail::b256_mul_portable(a[2 * i] + a[2 * i + 1], b[2 * i] + b[2 * i + 1]);
    }
    B256 got[3];
    pair_dots_b256(a.data(), b.data(), n, got);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(got[k], want[k]) << n << " sum " << k;
  }
}

INSTANTIATE_KERNEL_LEVELS(DotTest);

}  // namespace
}  // namespace morvat
