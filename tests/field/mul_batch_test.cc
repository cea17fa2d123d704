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

// The fold against direct products, into a separate run (nothing past its
// end touched) and in place, with the challenge an element of the run.
TEST_P(MulBatchTest, FoldMatchesDirectProducts) {
  std::mt19937_64 rng(14);
  for (size_t n : kLengths) {
    std::vector<B256> a(2 * n), want(n), out(n + 1);
    for (auto& v : a) v = {{rng(), rng()}, {rng(), rng()}};
    const B256 r{{rng(), rng()}, {rng(), rng()}};
    for (size_t i = 0; i < n; ++i) want[i] = a[2 * i] + detail::b256_mul_portable(r, a[2 * i] + a[2 * i + 1]);
    const B256 sentinel{{0xdead, 0xbeef}, {0xfeed, 0xface}};
    out[n] = sentinel;
    fold_b256_pairs(a.data(), r, out.data(), n);
    EXPECT_EQ(std::vector<B256>(out.begin(), out.begin() + n), want) << n;
    EXPECT_EQ(out[n], sentinel) << "wrote past the end at n=" << n;
    if (n == 0) continue;
    const B256 last = a[2 * n - 1];
    const B256 inner = a[n];  // the challenge read from the run it overwrites
    for (size_t i = 0; i < n; ++i) want[i] = a[2 * i] + detail::b256_mul_portable(inner, a[2 * i] + a[2 * i + 1]);
    fold_b256_pairs(a.data(), a[n], a.data(), n);
    EXPECT_EQ(std::vector<B256>(a.begin(), a.begin() + n), want) << "in place, n=" << n;
    if (n > 1) {
      EXPECT_EQ(a[2 * n - 1], last) << "in place wrote past the outputs at n=" << n;
    }
  }
  // The challenges zero and one: the even entries and the odd entries.
  std::vector<B256> a(34), out(17);
  for (auto& v : a) v = {{rng(), rng()}, {rng(), rng()}};
  fold_b256_pairs(a.data(), B256::zero(), out.data(), 17);
  for (size_t i = 0; i < 17; ++i) ASSERT_EQ(out[i], a[2 * i]) << i;
  fold_b256_pairs(a.data(), B256::one(), out.data(), 17);
  for (size_t i = 0; i < 17; ++i) ASSERT_EQ(out[i], a[2 * i + 1]) << i;
}

// Every level this machine runs folds to the same bytes as the portable twin.
TEST(MulBatchFold, LevelsAgree) {
  std::mt19937_64 rng(15);
  std::vector<B256> a(2 * 1031);
  for (auto& v : a) v = {{rng(), rng()}, {rng(), rng()}};
  const B256 r{{rng(), rng()}, {rng(), rng()}};
  std::vector<B256> want(1031);
  detail::kMulBatchPortable.fold_b256(a.data(), r, want.data(), want.size());
  testing::for_each_kernel_level([&] {
    std::vector<B256> out(1031);
    fold_b256_pairs(a.data(), r, out.data(), out.size());
    EXPECT_EQ(out, want) << kernel_level_name(kernel_level());
  });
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
