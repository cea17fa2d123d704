#include "field/mul_batch.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/field/kernel_levels.h"

namespace morvat {
namespace {

using MulBatchTest = testing::KernelLevelTest;

// Every length up to a few vectors wide plus a long one, so each kernel's
// main loop and every tail shape run.
const size_t kLengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 4099};

TEST_P(MulBatchTest, B128MatchesScalarReference) {
  std::mt19937_64 rng(11);
  for (size_t n : kLengths) {
    std::vector<B128> a(n), b(n), out(n + 1), sq(n + 1);
    for (size_t i = 0; i < n; ++i) a[i] = {rng(), rng()}, b[i] = {rng(), rng()};
    const B128 sentinel{0xdead, 0xbeef};
    out[n] = sq[n] = sentinel;
    mul_b128_batch(a.data(), b.data(), out.data(), n);
    square_b128_batch(a.data(), sq.data(), n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(out[i], detail::b128_mul_portable(a[i], b[i])) << n << " " << i;
      ASSERT_EQ(sq[i], detail::b128_mul_portable(a[i], a[i])) << n << " " << i;
    }
    EXPECT_EQ(out[n], sentinel) << "wrote past the end at n=" << n;
    EXPECT_EQ(sq[n], sentinel) << "wrote past the end at n=" << n;
  }
}

TEST_P(MulBatchTest, B256MatchesScalarReference) {
  std::mt19937_64 rng(12);
  for (size_t n : kLengths) {
    std::vector<B256> a(n), b(n), out(n), sq(n), sc(n);
    for (size_t i = 0; i < n; ++i) a[i] = {{rng(), rng()}, {rng(), rng()}}, b[i] = {{rng(), rng()}, {rng(), rng()}};
    const B256 s{{rng(), rng()}, {rng(), rng()}};
    mul_b256_batch(a.data(), b.data(), out.data(), n);
    square_b256_batch(a.data(), sq.data(), n);
    scale_b256_batch(a.data(), s, sc.data(), n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(out[i], detail::b256_mul_portable(a[i], b[i])) << n << " " << i;
      ASSERT_EQ(sq[i], detail::b256_mul_portable(a[i], a[i])) << n << " " << i;
      ASSERT_EQ(sc[i], detail::b256_mul_portable(a[i], s)) << n << " " << i;
    }
  }
}

TEST_P(MulBatchTest, InPlaceOutputAliasingInput) {
  std::mt19937_64 rng(13);
  std::vector<B256> a(37), want(37);
  for (auto& v : a) v = {{rng(), rng()}, {rng(), rng()}};
  for (size_t i = 0; i < a.size(); ++i) want[i] = detail::b256_mul_portable(a[i], a[i]);
  mul_b256_batch(a.data(), a.data(), a.data(), a.size());
  EXPECT_EQ(a, want);
  // The scale may be an element of the run it overwrites.
  const B256 s = a[3];
  for (size_t i = 0; i < a.size(); ++i) want[i] = detail::b256_mul_portable(a[i], s);
  scale_b256_batch(a.data(), a[3], a.data(), a.size());
  EXPECT_EQ(a, want);
}

INSTANTIATE_KERNEL_LEVELS(MulBatchTest);

TEST(ClmulPortable, MatchesInstruction) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 100000; ++i) {
    const uint64_t a = rng(), b = rng();
    ASSERT_EQ(clmul64_portable(a, b), clmul64_pclmul(a, b));
  }
  EXPECT_EQ(clmul64_portable(~0ull, ~0ull), clmul64_pclmul(~0ull, ~0ull));
}

}  // namespace
}  // namespace morvat
