/*
 * Runs resize_zeroed and copy_values under several thread counts and compares the results cell by
 * cell with the expected values. The growth check is a template, so the same steps run over a
 * standard vector, a wiping vector and a vector whose allocator leaves stale bytes in place. That
 * last one shows that the zeros come from resize_zeroed and not from the container.
 */
#include "platform/parallel_zeroed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/wiping_vector.h"
#include "tests/support/test_pools.h"

namespace morvat {
namespace {

struct Cell {
  uint64_t lo = 0;
  uint64_t hi = 0;
  friend bool operator==(const Cell&, const Cell&) = default;
};

// Storage that held other values before: the grown part must read zero
// whatever the block held, and the kept part must be untouched.
template <class V>
void check_growth(size_t threads) {
  test::on_threads(threads, [&] {
    for (size_t keep : {size_t{0}, size_t{1}, size_t{1000}, size_t{70000}}) {
      // The fill is non-zero in both halves, so a stale cell cannot pass for a zeroed one.
      // Shrinking to keep leaves the old cells' bytes in the block, and growing to 400000 then
      // goes past the original 300000.
      V v(300000, Cell{~uint64_t{0}, 7});
      for (size_t i = 0; i < keep; ++i) v[i] = Cell{i, i + 1};
      v.resize(keep);
      par::resize_zeroed(v, 400000);
      ASSERT_EQ(v.size(), 400000u);
      for (size_t i = 0; i < v.size(); ++i) {
        const Cell want = i < keep ? Cell{i, i + 1} : Cell{};
        ASSERT_EQ(v[i], want) << "keep " << keep << " at " << i;
      }
    }
    V small(3, Cell{1, 1});
    par::resize_zeroed(small, 5);
    EXPECT_EQ(small, (V{Cell{1, 1}, Cell{1, 1}, Cell{1, 1}, Cell{}, Cell{}}));
    par::resize_zeroed(small, 2);
    EXPECT_EQ(small.size(), 2u);
  });
}

// An allocator whose construct() leaves the storage as it is, and whose
// blocks come filled with other bytes: resize alone would not zero them.
template <class T>
struct StaleAllocator {
  using value_type = T;
  StaleAllocator() = default;
  template <class U>
  StaleAllocator(const StaleAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    T* p = std::allocator<T>().allocate(n);
    std::memset(static_cast<void*>(p), 0xa5, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  // A vector's resize(n) constructs new elements through this overload, so they keep the 0xa5
  // bytes from allocate. Fills and copies pass arguments and take the overload below, which does
  // construct.
  template <class U>
  void construct(U*) noexcept {}
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
  template <class U>
  friend bool operator==(const StaleAllocator&, const StaleAllocator<U>&) {
    // The allocator has no state, so a block taken through one instance may be freed through
    // another.
    return true;
  }
};

TEST(ParallelZeroed, GrowsWithZerosOverOldStorage) {
  static_assert(par::kResizeZeroes<std::vector<Cell>> && par::kResizeZeroes<WipingVector<Cell>>);
  static_assert(!par::kResizeZeroes<std::vector<Cell, StaleAllocator<Cell>>>);
  for (size_t threads : {1, 2, 8}) {
    check_growth<std::vector<Cell>>(threads);
    check_growth<WipingVector<Cell>>(threads);
    check_growth<std::vector<Cell, StaleAllocator<Cell>>>(threads);
  }
}

TEST(ParallelZeroed, CopiesEveryValue) {
  // The count leaves a remainder when split evenly: 250001 = 8 * 31250 + 1, so a copy that dropped
  // the tail would fail.
  std::vector<Cell> source(250001);
  for (size_t i = 0; i < source.size(); ++i) source[i] = Cell{i * 3, ~i};
  for (size_t threads : {1, 8}) {
    test::on_threads(threads, [&] {
      EXPECT_EQ(par::copy_values<std::vector<Cell>>(std::span<const Cell>(source)), source);
      const WipingVector<Cell> w = par::copy_values<WipingVector<Cell>>(std::span<const Cell>(source));
      EXPECT_TRUE(std::equal(w.begin(), w.end(), source.begin(), source.end()));
      EXPECT_TRUE(par::copy_values<std::vector<Cell>>(std::span<const Cell>()).empty());
    });
  }
}

}  // namespace
}  // namespace morvat
