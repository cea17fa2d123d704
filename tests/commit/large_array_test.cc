#include "commit/large_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <utility>

#include "tests/support/free_watch.h"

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

// An array made to be wiped is zero when its block goes back to the scratch
// heap or to the system; one made to be freed goes back as it is. (A block
// of the process heap is wiped over its values only: the bytes the hand
// alignment skipped hold the heap's address, never a value.)
TEST(LargeArray, WipedArraysAreZeroWhenTheirBlockIsFreed) {
  const std::optional<test::FreeWatch::Outcome> probe = test::plain_free_outcome(uint64_t{7});
  ASSERT_TRUE(probe.has_value());
  if (*probe == test::FreeWatch::kPending)
    GTEST_SKIP() << "the replacement operator delete is not linked into this build";
  for (const size_t n : {size_t{1000}, size_t{40000}}) {
    for (const auto release : {LargeArray<uint64_t>::kWipeOnRelease, LargeArray<uint64_t>::kFreeOnRelease}) {
      const void* block = nullptr;
      {
        LargeArray<uint64_t> a(n, release);
        std::fill(a.span().begin(), a.span().end(), ~uint64_t{0});
        block = a.data();
        ASSERT_TRUE(test::FreeWatch::watch(block));
      }
      EXPECT_EQ(test::FreeWatch::take(block), release == LargeArray<uint64_t>::kWipeOnRelease
                                                  ? test::FreeWatch::kWiped
                                                  : test::FreeWatch::kNotWiped)
          << n;
    }
  }
}

}  // namespace
}  // namespace morvat
