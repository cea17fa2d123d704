#include "commit/large_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <utility>

namespace morvat {
namespace {

// The boundary a block of `bytes` lies on: below 256 KiB it comes from the
// heap on a 64-byte one, from 256 KiB on it is mapped (on a page), from 4 MiB
// on it is mapped on a 2 MiB one.
size_t boundary(size_t bytes) {
  return bytes >= (size_t{4} << 20) ? size_t{2} << 20 : bytes >= (size_t{256} << 10) ? 4096 : 64;
}

// Blocks of every kind hold, copy and move their values.
TEST(LargeArray, BlocksOfEitherSizeHoldTheirValues) {
  for (const size_t n : {size_t{1}, size_t{1000}, (size_t{256} << 10) / 8 - 1, (size_t{256} << 10) / 8,
                         (size_t{256} << 10) / 8 + 1, (size_t{4} << 20) / 8 - 1, (size_t{4} << 20) / 8,
                         (size_t{4} << 20) / 8 + 1, (size_t{9} << 20) / 8}) {
    LargeArray<uint64_t> a(n);
    const auto at = reinterpret_cast<uintptr_t>(a.data());
    EXPECT_EQ(at % boundary(n * 8), 0u) << n;
    std::iota(a.span().begin(), a.span().end(), uint64_t{7});
    const LargeArray<uint64_t> copy = a;
    ASSERT_EQ(copy.size(), n);
    EXPECT_EQ(copy[0], 7u);
    EXPECT_EQ(copy[n - 1], 7 + n - 1);
    LargeArray<uint64_t> moved = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(moved[n - 1], 7 + n - 1);
    moved = LargeArray<uint64_t>((size_t{5} << 20) / 8, LargeArray<uint64_t>::kWipeOnRelease);
    EXPECT_EQ(moved.size(), (size_t{5} << 20) / 8);
    LargeVector<uint64_t> v(n, 3);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % boundary(n * 8), 0u) << n;
    EXPECT_EQ(v[n - 1], 3u);
  }
}

}  // namespace
}  // namespace morvat
