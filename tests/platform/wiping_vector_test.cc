#include "platform/wiping_vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "tests/support/free_watch.h"

namespace morvat {
namespace {

template <size_t A>
struct alignas(A) Wide {
  uint64_t v = 0;
};

// Blocks of a type aligned above the heap's own lie on the type's boundary
// at every size and after every growth, and keep their values.
template <size_t A>
void check_alignment() {
  for (size_t n : {size_t{1}, size_t{3}, size_t{1000}, size_t{100000}}) {
    WipingVector<Wide<A>> v(n);
    for (size_t i = 0; i < n; ++i) v[i].v = i * 5 + 1;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % A, 0u) << A << " " << n;
    for (size_t i = 0; i < 2 * n + 7; ++i) {
      v.push_back({i});
      ASSERT_EQ(reinterpret_cast<uintptr_t>(v.data()) % A, 0u) << A << " " << n;
    }
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(v[i].v, i * 5 + 1);
    EXPECT_EQ(v.back().v, 2 * n + 6);
    v.shrink_to_fit();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % A, 0u) << A << " " << n;
  }
}

TEST(WipingVector, OverAlignedBlocksKeepTheirBoundary) {
  check_alignment<32>();
  check_alignment<64>();
  check_alignment<256>();
}

// Every byte of the heap block is zero when it goes back, the bytes the hand
// alignment skipped included, when the vector grows and when it is dropped.
// Writes over the heap block's bytes around the values of a hand-aligned
// block (all but the heap address kept just below them): the heap may hand
// them out dirty, and the check must see them wiped too.
// A block from the scratch heap is the values' own pages: nothing is around.
template <class T>
void dirty_around(WipingVector<T>& v) {
  if (v.capacity() * sizeof(T) >= detail::kScratchFrom) return;
  if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    unsigned char* p = reinterpret_cast<unsigned char*>(v.data());
    unsigned char* raw = nullptr;
    std::memcpy(&raw, p - sizeof raw, sizeof raw);
    const size_t bytes = v.capacity() * sizeof(T);
    std::memset(raw, 0xa5, static_cast<size_t>(p - sizeof raw - raw));
    std::memset(p + bytes, 0xa5, static_cast<size_t>(raw + bytes + alignof(T) - (p + bytes)));
  }
}

// From `first` values to `grown_to`.
template <class T>
void check_wiped(const T& fill, size_t first, size_t grown_to) {
  const void* grown = nullptr;
  const void* dropped = nullptr;
  {
    WipingVector<T> v(first, fill);
    dirty_around(v);
    grown = v.data();
    ASSERT_TRUE(test::FreeWatch::watch(grown));
    v.resize(grown_to, fill);
    EXPECT_EQ(test::FreeWatch::take(grown), test::FreeWatch::kWiped);
    dirty_around(v);
    dropped = v.data();
    ASSERT_TRUE(test::FreeWatch::watch(dropped));
  }
  EXPECT_EQ(test::FreeWatch::take(dropped), test::FreeWatch::kWiped);
}

TEST(WipingVector, WholeHeapBlockIsWipedBeforeItIsFreed) {
  // The watch itself first: a plain vector's block is freed as it is. A
  // sanitizer build keeps its own operator delete, and the watch sees nothing.
  const std::optional<test::FreeWatch::Outcome> watched = test::plain_free_outcome(Wide<64>{7});
  ASSERT_TRUE(watched.has_value());
  const test::FreeWatch::Outcome probe = *watched;
  if (probe == test::FreeWatch::kPending)
    GTEST_SKIP() << "the replacement operator delete is not linked into this build";
  EXPECT_EQ(probe, test::FreeWatch::kNotWiped);
  // Bytes: within the process heap, from it into the scratch heap, from that
  // to a block mapped on its own.
  for (const auto& [first, grown_to] : {std::pair<size_t, size_t>{1024, 2048}, {2048, 8192}, {8192, 300000}}) {
    check_wiped<uint64_t>(~uint64_t{0}, first / 8, grown_to / 8);
    check_wiped(Wide<32>{~uint64_t{0}}, first / 32, grown_to / 32);
    check_wiped(Wide<64>{~uint64_t{0}}, first / 64, grown_to / 64);
    check_wiped(Wide<256>{~uint64_t{0}}, first / 256, grown_to / 256);
  }
}

}  // namespace
}  // namespace morvat
