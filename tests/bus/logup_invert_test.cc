/*
 * Checks batch inversion of LogUp denominators against inverses taken one element at a time, for a
 * single column and for two columns in one call. The call overwrites its inputs, so the originals
 * are kept for comparison, and one scratch object is carried from call to call. A zero anywhere
 * must give the protocol error and leave the inputs as they were.
 */
#include "bus/logup_invert.h"

#include <gtest/gtest.h>

#include <random>

#include "field/inverse.h"

namespace morvat {
namespace {

std::vector<B256> random_values(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<B256> v(n);
  for (B256& x : v) x = {{rng(), rng()}, {rng(), rng()}};
  return v;
}

TEST(LogUpInvert, SingleAndPairedMatchTheInverse) {
  LogUpInvertScratch scratch;
  // The same scratch serves growing sizes and then an empty input, so a result that depended on
  // its earlier contents would show up here.
  for (size_t n : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}}) {
    const auto a0 = random_values(n, n), b0 = random_values(n, n + 1000);
    auto a = a0;
    ASSERT_TRUE(logup_h_invert(a, {}, scratch).ok());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(a[i], *b256_inverse(a0[i])) << n << " " << i;
    a = a0;
    auto b = b0;
    ASSERT_TRUE(logup_h_invert(a, b, scratch).ok());
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(a[i], *b256_inverse(a0[i])) << n << " " << i;
      ASSERT_EQ(b[i], *b256_inverse(b0[i])) << n << " " << i;
    }
  }
  std::vector<B256> empty;
  EXPECT_TRUE(logup_h_invert(empty, {}, scratch).ok());
}

TEST(LogUpInvert, ZeroDenominatorFailsBeforeWriting) {
  LogUpInvertScratch scratch;
  const ProverError expected = ProverError::protocol("LogUp", "denominator (gamma + key) evaluated to zero");
  EXPECT_EQ(std::string("denominator (gamma + key) evaluated to zero").size(), 43u);
  // First, inner and last position of 100: with the zero at 99, code that wrote inverses while
  // still scanning from the front would already have changed a.
  for (size_t at : {size_t{0}, size_t{5}, size_t{99}}) {
    auto a0 = random_values(100, 3), b0 = random_values(100, 4);
    a0[at] = B256::zero();
    auto a = a0;
    Status s = logup_h_invert(a, {}, scratch);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), expected);
    EXPECT_EQ(a, a0);
    // In a pair either side's zero fails, and neither side is written.
    auto b = a0;
    auto other = b0;
    s = logup_h_invert(other, b, scratch);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), expected);
    EXPECT_EQ(other, b0);
    EXPECT_EQ(b, a0);
  }
}

}  // namespace
}  // namespace morvat
