#include "commit/hash_many.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "field/dispatch.h"
#include "platform/cpu_features.h"
#include "tests/support/b3sum.h"

namespace morvat {
namespace {

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(g());
  return v;
}

TEST(HashMany, OneByOneMatchesB3sum) {
  for (size_t len : {size_t{0}, size_t{1}, size_t{65}, size_t{1024}, size_t{1025}}) {
    SCOPED_TRACE(len);
    const std::vector<uint8_t> in = random_bytes(len, len);
    uint8_t out[32];
    detail::hash_many_one_by_one(in.data(), 1, len, out);
    EXPECT_EQ(testing::to_hex(out), testing::b3sum_hex(in));
  }
}

// Every kernel against the one-by-one hasher at every length of one chunk
// (block boundaries, the empty input, a lone tag byte after whole blocks).
TEST(HashMany, LaneKernelsMatchOneByOne) {
  const bool avx2 = cpu_features().avx2;
  if (!avx2) GTEST_LOG_(INFO) << "AVX2 lane kernel skipped: no AVX2 on this machine";
  for (size_t len = 0; len <= 1024; ++len) {
    SCOPED_TRACE(len);
    const size_t count = 16;
    const std::vector<uint8_t> in = random_bytes(count * len + 1, 1000 + len);
    std::vector<uint8_t> want(32 * count), got(32 * count);
    detail::hash_many_one_by_one(in.data(), count, len, want.data());
    detail::hash_many_lanes_sse41(in.data(), count, len, got.data());
    ASSERT_EQ(got, want);
    if (avx2) {
      std::fill(got.begin(), got.end(), 0);
      detail::hash_many_lanes_avx2(in.data(), count, len, got.data());
      ASSERT_EQ(got, want);
    }
    if (len != 0 && len % 64 == 0) {
      std::fill(got.begin(), got.end(), 0);
      detail::hash_many_library(in.data(), count, len, got.data());
      ASSERT_EQ(got, want);
    }
  }
}

// The dispatched entry with counts that leave remainders for every path.
TEST(HashMany, EntryHandlesEveryCount) {
  for (size_t len : {size_t{0}, size_t{33}, size_t{64}, size_t{65}, size_t{129}, size_t{1024}, size_t{2000}}) {
    for (size_t count : {size_t{1}, size_t{3}, size_t{4}, size_t{7}, size_t{8}, size_t{13}, size_t{64}, size_t{77}}) {
      SCOPED_TRACE(::testing::Message() << "len " << len << " count " << count);
      const std::vector<uint8_t> in = random_bytes(count * len + 1, 7 * len + count);
      std::vector<uint8_t> want(32 * count), got(32 * count, 0xee);
      detail::hash_many_one_by_one(in.data(), count, len, want.data());
      hash_many_single_chunk(in.data(), count, len, got.data());
      ASSERT_EQ(got, want);
    }
  }
}

}  // namespace
}  // namespace morvat
