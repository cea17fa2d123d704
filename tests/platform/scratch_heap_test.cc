#include "platform/scratch_heap.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "platform/wiping_vector.h"
#include "tests/support/allocation_failures.h"
#include "tests/support/free_watch.h"

namespace morvat {
namespace {

using detail::kScratchFrom;
using detail::kScratchMapFrom;
using detail::scratch_alloc;
using detail::scratch_free;
using detail::scratch_stats;

constexpr size_t kPage = 4096;

// Pages of [p, p + bytes) the system holds resident.
size_t resident_pages(const void* p, size_t bytes) {
  const size_t pages = (bytes + kPage - 1) / kPage;
  std::vector<unsigned char> in(pages);
  if (mincore(const_cast<void*>(p), pages * kPage, in.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

template <size_t A>
struct alignas(A) Wide {
  uint64_t v = 0;
};

// A freed block is taken again by the next request that fits, and freed
// neighbours join: three adjacent blocks freed make room for one of their
// total size at the first one's place.
TEST(ScratchHeap, FreedPagesAreTakenAgainAndJoin) {
  void* a = scratch_alloc(64 << 10);
  scratch_free(a, 64 << 10);
  void* b = scratch_alloc(64 << 10);
  EXPECT_EQ(a, b);
  scratch_free(b, 64 << 10);

  const size_t runs = scratch_stats().free_runs;
  void* x = scratch_alloc(kPage);
  void* y = scratch_alloc(2 * kPage);
  void* z = scratch_alloc(kPage + 1);
  ASSERT_EQ(static_cast<char*>(y), static_cast<char*>(x) + kPage);
  ASSERT_EQ(static_cast<char*>(z), static_cast<char*>(y) + 2 * kPage);
  const size_t used = scratch_stats().used_bytes;
  scratch_free(y, 2 * kPage);
  scratch_free(x, kPage);
  scratch_free(z, kPage + 1);
  EXPECT_EQ(scratch_stats().used_bytes, used - 5 * kPage);
  EXPECT_EQ(scratch_stats().free_runs, runs);
  void* w = scratch_alloc(5 * kPage);
  EXPECT_EQ(w, x);
  scratch_free(w, 5 * kPage);
}

// Blocks lie on page boundaries at every size the heap serves and past it;
// the vectors' small blocks keep their type's boundary.
TEST(ScratchHeap, BlocksAreAligned) {
  for (size_t bytes : {kScratchFrom, kScratchFrom + 1, size_t{100000}, kScratchMapFrom - 1, kScratchMapFrom,
                       size_t{3} << 20}) {
    void* p = scratch_alloc(bytes);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kPage, 0u) << bytes;
    std::memset(p, 0x5a, bytes);
    scratch_free(p, bytes);
  }
  for (size_t n : {size_t{1}, size_t{7}, size_t{127}, size_t{129}, size_t{5000}}) {
    ScratchVector<Wide<32>> v(n);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % 32, 0u) << n;
    ScratchVector<Wide<256>> u(n);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(u.data()) % 256, 0u) << n;
    ScratchVector<uint64_t> t(n, 9);
    EXPECT_EQ(t[n - 1], 9u);
  }
}

// The free watch sees the scratch heap's frees: a plain scratch block goes
// back as it was, a wiping vector's and a wiped large array's zeroed.
TEST(ScratchHeap, SecretBlocksAreWipedBeforeTheHeapTakesThemBack) {
  const std::optional<test::FreeWatch::Outcome> probe = test::plain_free_outcome(uint64_t{7});
  ASSERT_TRUE(probe.has_value());
  if (*probe == test::FreeWatch::kPending)
    GTEST_SKIP() << "the replacement operator delete is not linked into this build";

  const void* plain = nullptr;
  {
    ScratchVector<uint64_t> v(1000, ~uint64_t{0});
    plain = v.data();
    ASSERT_TRUE(test::FreeWatch::watch(plain));
  }
  EXPECT_EQ(test::FreeWatch::take(plain), test::FreeWatch::kNotWiped);

  const void* grown = nullptr;
  const void* dropped = nullptr;
  {
    WipingVector<Wide<32>> v(1000, Wide<32>{~uint64_t{0}});
    grown = v.data();
    ASSERT_TRUE(test::FreeWatch::watch(grown));
    v.resize(20000, Wide<32>{~uint64_t{0}});  // past the heap: mapped on its own
    EXPECT_EQ(test::FreeWatch::take(grown), test::FreeWatch::kWiped);
    dropped = v.data();
    ASSERT_TRUE(test::FreeWatch::watch(dropped));
  }
  EXPECT_EQ(test::FreeWatch::take(dropped), test::FreeWatch::kWiped);
}

// Released, the free pages go back to the system and a heap with no live
// block unmaps itself; a live block keeps its place and its values.
TEST(ScratchHeap, ReleaseHandsFreePagesBack) {
  scratch_release();
  const size_t bytes = 200 << 10;
  auto* kept = static_cast<unsigned char*>(scratch_alloc(kPage));
  std::memset(kept, 0x11, kPage);
  auto* dropped = static_cast<unsigned char*>(scratch_alloc(bytes));
  std::memset(dropped, 0x22, bytes);
  ASSERT_EQ(resident_pages(dropped, bytes), bytes / kPage);
  scratch_free(dropped, bytes);
  EXPECT_EQ(resident_pages(dropped, bytes), bytes / kPage);
  scratch_release();
  EXPECT_EQ(resident_pages(dropped, bytes), 0u);
  EXPECT_EQ(kept[0], 0x11);
  EXPECT_EQ(kept[kPage - 1], 0x11);
  EXPECT_GT(scratch_stats().mapped_bytes, 0u);
  scratch_free(kept, kPage);
  scratch_release();
  EXPECT_EQ(scratch_stats().mapped_bytes, 0u);
  EXPECT_EQ(scratch_stats().used_bytes, 0u);
}

// A large block takes pages the heap already maps when a free run holds it,
// and gives them back to the heap when it is freed.
TEST(ScratchHeap, ALargeBlockTakesFreedPagesInPlace) {
  scratch_release();
  std::vector<void*> blocks;
  for (int i = 0; i < 16; ++i) blocks.push_back(scratch_alloc(64 << 10));
  for (void* p : blocks) scratch_free(p, 64 << 10);
  const size_t mapped = scratch_stats().mapped_bytes;
  void* large = scratch_alloc(size_t{1} << 20);
  EXPECT_EQ(large, blocks[0]);
  EXPECT_EQ(scratch_stats().mapped_bytes, mapped);
  EXPECT_EQ(scratch_stats().used_bytes, size_t{1} << 20);
  scratch_free(large, size_t{1} << 20);
  EXPECT_EQ(scratch_stats().used_bytes, 0u);
  scratch_release();
}

// Before a large block is mapped, pages freed since the busiest moment go
// back once they pass the slack; a few are kept.
TEST(ScratchHeap, IdlePagesGoBackBeforeALargeBlock) {
  const size_t mapped_on_its_own = size_t{5} << 20;
  scratch_release();
  std::vector<void*> blocks;
  for (int i = 0; i < 16; ++i) {
    blocks.push_back(scratch_alloc(64 << 10));
    std::memset(blocks.back(), 0x33, 64 << 10);
  }
  for (void* p : blocks) scratch_free(p, 64 << 10);
  EXPECT_EQ(scratch_stats().peak_bytes, size_t{1} << 20);
  EXPECT_EQ(resident_pages(blocks[0], 64 << 10), 16u);
  void* large = scratch_alloc(mapped_on_its_own);
  EXPECT_EQ(scratch_stats().peak_bytes, 0u);
  for (void* p : blocks) EXPECT_EQ(resident_pages(p, 64 << 10), 0u);
  scratch_free(large, mapped_on_its_own);

  void* small = scratch_alloc(64 << 10);
  std::memset(small, 0x44, 64 << 10);
  scratch_free(small, 64 << 10);
  large = scratch_alloc(mapped_on_its_own);
  EXPECT_EQ(resident_pages(small, 64 << 10), 16u);
  scratch_free(large, mapped_on_its_own);
  scratch_release();
}

// A thread takes back the block it freed last of a size without the shared
// heap; a release made on another thread, while the first still runs, still
// hands that block's pages back.
TEST(ScratchHeap, AThreadsOwnFreedBlocksComeBackToItAndStillGoBack) {
  scratch_release();
  std::atomic<int> step{0};
  unsigned char* block = nullptr;
  bool same = false;
  std::thread owner([&] {
    block = static_cast<unsigned char*>(scratch_alloc(64 << 10));
    std::memset(block, 0x66, 64 << 10);
    scratch_free(block, 64 << 10);
    void* again = scratch_alloc(64 << 10);
    same = again == block;
    scratch_free(again, 64 << 10);
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
  });
  while (step.load() != 1) std::this_thread::yield();
  EXPECT_TRUE(same);
  EXPECT_EQ(resident_pages(block, 64 << 10), 16u);
  scratch_release();
  EXPECT_EQ(scratch_stats().mapped_bytes, 0u);
  step = 2;
  owner.join();
}

// Many threads taking and dropping blocks of many sizes at once: no two live
// blocks overlap (each holds its owner's mark until it is freed), and all of
// it is free again at the end.
TEST(ScratchHeap, ManyThreadsShareTheHeap) {
  scratch_release();
  const size_t used = scratch_stats().used_bytes;
  constexpr int kThreads = 16;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bad] {
      std::mt19937_64 rng(t + 1);
      std::vector<std::pair<unsigned char*, size_t>> live;
      for (int i = 0; i < 3000; ++i) {
        if (live.size() < 8 && (live.empty() || rng() % 3 != 0)) {
          const size_t bytes = kScratchFrom + rng() % (kScratchMapFrom + (64 << 10));
          auto* p = static_cast<unsigned char*>(scratch_alloc(bytes));
          p[0] = p[bytes - 1] = static_cast<unsigned char>(t);
          p[bytes / 2] = static_cast<unsigned char>(t);
          live.push_back({p, bytes});
        } else {
          const size_t k = rng() % live.size();
          auto [p, bytes] = live[k];
          if (p[0] != t || p[bytes / 2] != t || p[bytes - 1] != t) bad.fetch_add(1);
          scratch_free(p, bytes);
          live.erase(live.begin() + static_cast<long>(k));
        }
      }
      for (auto [p, bytes] : live) {
        if (p[0] != t || p[bytes - 1] != t) bad.fetch_add(1);
        scratch_free(p, bytes);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(scratch_stats().used_bytes, used);
  scratch_release();
}

// An armed allocation failure reaches the scratch heap's blocks as it
// reaches the process heap's.
TEST(ScratchHeap, ArmedFailureThrowsBadAlloc) {
  test::fail_nth_allocation(1);
  if (!test::allocation_failure_pending()) GTEST_SKIP() << "allocation failures are not armed in this build";
  EXPECT_THROW(ScratchVector<uint64_t>(10000), std::bad_alloc);
  test::fail_nth_allocation(0);
}

// With no address space left, a block the heap must map for is refused with
// std::bad_alloc, both a new segment and a block mapped on its own.
TEST(ScratchHeapDeathTest, ExhaustionIsBadAlloc) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory needs the address space";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    scratch_release();
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * kPage + (2 << 20);
    const rlimit rl{limit, limit};
    if (pages == 0 || setrlimit(RLIMIT_AS, &rl) != 0) _exit(1);
    int refused = 0;
    try {
      scratch_free(scratch_alloc(64 << 10), 64 << 10);
    } catch (const std::bad_alloc&) {
      ++refused;
    }
    try {
      ScratchVector<uint8_t> v(size_t{64} << 20);
    } catch (const std::bad_alloc&) {
      ++refused;
    }
    _exit(refused == 2 ? 3 : 2);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(3), "");
#endif
}

// Under the address sanitizer a read past a scratch block's bytes, or of a
// block already freed, is reported as it is for the process heap's blocks.
TEST(ScratchHeapDeathTest, ReadsOutsideLiveBytesAreReportedUnderTheAddressSanitizer) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only the address sanitizer sees these reads";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const size_t n : {size_t{1000}, size_t{1024}, size_t{40000}}) {
    EXPECT_DEATH(
        {
          WipingVector<uint64_t> v(n);
          volatile uint64_t x = v.data()[n];
          (void)x;
        },
        "AddressSanitizer")
        << n;
    EXPECT_DEATH(
        {
          const uint64_t* p = nullptr;
          {
            ScratchVector<uint64_t> v(n, 1);
            p = v.data();
          }
          volatile uint64_t x = p[0];
          (void)x;
        },
        "AddressSanitizer")
        << n;
  }
#endif
}

}  // namespace
}  // namespace morvat
