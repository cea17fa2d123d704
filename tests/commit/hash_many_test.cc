#include "commit/hash_many.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "field/dispatch.h"
#include "platform/cpu_features.h"
#include "tests/field/kernel_levels.h"
#include "tests/support/b3sum.h"

namespace morvat {
namespace {

// b3sum of any byte range.
template <class Bytes>
std::string b3(const Bytes& bytes) {
  return test::b3sum_hex(std::vector<uint8_t>(std::begin(bytes), std::end(bytes)));
}

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(g());
  return v;
}

std::vector<const uint8_t*> pointers(const std::vector<uint8_t>& in, size_t count, size_t stride) {
  std::vector<const uint8_t*> p(count);
  for (size_t j = 0; j < count; ++j) p[j] = in.data() + j * stride;
  return p;
}

TEST(HashMany, OneByOneMatchesB3sum) {
  for (size_t len : {size_t{0}, size_t{1}, size_t{65}, size_t{1024}, size_t{1025}}) {
    SCOPED_TRACE(len);
    const std::vector<uint8_t> in = random_bytes(len, len);
    const uint8_t* p = in.data();
    uint8_t out[32];
    detail::hash_many_one_by_one(&p, 1, len, nullptr, 0, out);
    EXPECT_EQ(test::hex(out), b3(in));
  }
}

// Every lane kernel against the one-by-one hasher for every length of one
// chunk, with suffixes that end inside, at and across block boundaries;
// inputs at an odd stride so that none lies aligned.
TEST(HashMany, LaneKernelsMatchOneByOne) {
  const bool avx2 = cpu_features().avx2;
  if (!avx2) GTEST_LOG_(INFO) << "AVX2 lane kernel skipped: no AVX2 on this machine";
  const std::vector<uint8_t> suffix = random_bytes(130, 99);
  for (size_t suffix_len : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{130}}) {
    for (size_t len = 0; len + suffix_len <= 1024; ++len) {
      SCOPED_TRACE(::testing::Message() << "len " << len << " suffix " << suffix_len);
      const size_t count = 16, stride = len + 3;
      const std::vector<uint8_t> in = random_bytes(count * stride + 1, 1000 + len);
      const std::vector<const uint8_t*> p = pointers(in, count, stride);
      std::vector<uint8_t> want(32 * count), got(32 * count);
      detail::hash_many_one_by_one(p.data(), count, len, suffix.data(), suffix_len, want.data());
      detail::hash_many_lanes_sse41(p.data(), count, len, suffix.data(), suffix_len, got.data());
      ASSERT_EQ(got, want);
      if (avx2) {
        std::fill(got.begin(), got.end(), 0);
        detail::hash_many_lanes_avx2(p.data(), count, len, suffix.data(), suffix_len, got.data());
        ASSERT_EQ(got, want);
      }
    }
  }
  // The library's entry point on contiguous whole blocks.
  for (size_t len = 64; len <= 1024; len += 64) {
    const std::vector<uint8_t> in = random_bytes(13 * len, len);
    std::vector<uint8_t> want(32 * 13), got(32 * 13);
    const std::vector<const uint8_t*> p = pointers(in, 13, len);
    detail::hash_many_one_by_one(p.data(), 13, len, nullptr, 0, want.data());
    detail::hash_many_library(in.data(), 13, len, got.data());
    ASSERT_EQ(got, want) << len;
  }
}

// Inputs zero-padded to whole blocks, every length of one chunk: each lane
// kernel reads the last block in place and still gives the plain digest.
TEST(HashMany, PaddedLaneKernelsMatchOneByOne) {
  const bool avx2 = cpu_features().avx2;
  if (!avx2) GTEST_LOG_(INFO) << "AVX2 lane kernel skipped: no AVX2 on this machine";
  for (size_t len = 0; len <= 1024; ++len) {
    SCOPED_TRACE(::testing::Message() << "len " << len);
    const size_t count = 16, stride = std::max<size_t>(1, (len + 63) / 64) * 64 + 64;
    std::vector<uint8_t> in = random_bytes(count * stride, 2000 + len);
    for (size_t j = 0; j < count; ++j) std::fill(in.begin() + j * stride + len, in.begin() + (j + 1) * stride, 0);
    const std::vector<const uint8_t*> p = pointers(in, count, stride);
    std::vector<uint8_t> want(32 * count), got(32 * count);
    detail::hash_many_one_by_one(p.data(), count, len, nullptr, 0, want.data());
    detail::hash_many_padded_sse41(p.data(), count, len, got.data());
    ASSERT_EQ(got, want);
    if (avx2) {
      std::fill(got.begin(), got.end(), 0);
      detail::hash_many_padded_avx2(p.data(), count, len, got.data());
      ASSERT_EQ(got, want);
    }
  }
}

// The dispatched entries with counts that leave remainders for every path,
// at every level this processor runs.
TEST(HashMany, EntriesHandleEveryCount) {
  testing::for_each_kernel_level([&] {
    const KernelLevel level = kernel_level();
    for (size_t len : {size_t{0}, size_t{33}, size_t{64}, size_t{65}, size_t{128}, size_t{129}, size_t{960},
                       size_t{1024}, size_t{2000}}) {
      for (size_t count : {size_t{1}, size_t{3}, size_t{4}, size_t{7}, size_t{8}, size_t{13}, size_t{77}}) {
        SCOPED_TRACE(::testing::Message() << kernel_level_name(level) << " len " << len << " count " << count);
        const std::vector<uint8_t> in = random_bytes(count * len + 1, 7 * len + count);
        const std::vector<const uint8_t*> p = pointers(in, count, len);
        const uint8_t tag = 0x02;
        std::vector<uint8_t> want(32 * count), got(32 * count, 0xee);
        detail::hash_many_one_by_one(p.data(), count, len, nullptr, 0, want.data());
        hash_many_single_chunk(in.data(), count, len, got.data());
        ASSERT_EQ(got, want);
        detail::hash_many_one_by_one(p.data(), count, len, &tag, 1, want.data());
        hash_many_with_suffix(p.data(), count, len, {&tag, 1}, got.data());
        ASSERT_EQ(got, want);
        // The same inputs zero-padded to whole blocks.
        const size_t stride = std::max<size_t>(1, (len + 63) / 64) * 64;
        std::vector<uint8_t> padded(count * stride, 0);
        for (size_t j = 0; j < count; ++j) std::copy_n(p[j], len, padded.begin() + j * stride);
        detail::hash_many_one_by_one(p.data(), count, len, nullptr, 0, want.data());
        std::fill(got.begin(), got.end(), 0xee);
        hash_many_padded(padded.data(), count, len, stride, got.data());
        ASSERT_EQ(got, want);
      }
    }
  });
}

// Whole blocks followed by suffixes of one byte up to a whole block (a last
// block of the suffix alone, broadcast to every lane) and longer, at every
// level this processor runs.
TEST(HashMany, WholeBlocksWithSuffixes) {
  const std::vector<uint8_t> suffix = random_bytes(130, 5);
  testing::for_each_kernel_level([&] {
    const KernelLevel level = kernel_level();
    for (size_t len : {size_t{64}, size_t{128}, size_t{896}}) {
      for (size_t suffix_len : {size_t{1}, size_t{2}, size_t{63}, size_t{64}, size_t{65}, size_t{128}}) {
        if (len + suffix_len > 1024) continue;
        SCOPED_TRACE(::testing::Message() << kernel_level_name(level) << " len " << len << " suffix " << suffix_len);
        const size_t count = 77;
        const std::vector<uint8_t> in = random_bytes(count * len, len + suffix_len);
        const std::vector<const uint8_t*> p = pointers(in, count, len);
        std::vector<uint8_t> want(32 * count), got(32 * count, 0xee);
        detail::hash_many_one_by_one(p.data(), count, len, suffix.data(), suffix_len, want.data());
        hash_many_with_suffix(p.data(), count, len, {suffix.data(), suffix_len}, got.data());
        ASSERT_EQ(got, want);
      }
    }
  });
}

}  // namespace
}  // namespace morvat
