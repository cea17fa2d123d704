#include "tests/support/allocation_failures.h"

#include "tests/support/free_watch.h"

#include "platform/internal/scratch_seam.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace morvat::test {
namespace {

std::atomic<long> g_countdown{0};

// Throws when this is the armed allocation.
void count_allocation() {
  if (g_countdown.load(std::memory_order_relaxed) > 0 && g_countdown.fetch_sub(1, std::memory_order_relaxed) == 1)
    throw std::bad_alloc();
}

void* allocate(std::size_t n) {
  count_allocation();
  void* p = std::malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocate_aligned(std::size_t n, std::align_val_t alignment) {
  count_allocation();
  const std::size_t a = static_cast<std::size_t>(alignment);
  void* p = nullptr;
  if (posix_memalign(&p, a < sizeof(void*) ? sizeof(void*) : a, n != 0 ? n : 1) != 0) throw std::bad_alloc();
  return p;
}

}  // namespace

void fail_nth_allocation(long n) { g_countdown.store(n, std::memory_order_relaxed); }

bool allocation_failure_pending() { return g_countdown.load(std::memory_order_relaxed) > 0; }

}  // namespace morvat::test

// The scratch heap's blocks count as allocations and are watched when freed,
// as the heap's are.
namespace morvat::detail {

void scratch_taking(std::size_t) { test::count_allocation(); }

void scratch_freeing(void* p, std::size_t bytes) noexcept { test::FreeWatch::freeing(p, bytes, true); }

}  // namespace morvat::detail

void* operator new(std::size_t n) { return morvat::test::allocate(n); }
void* operator new[](std::size_t n) { return morvat::test::allocate(n); }
// Every form of new is replaced, so that every block the deletes below free
// came from malloc: a sanitizer's own new would not match their free.
void* operator new(std::size_t n, std::align_val_t a) { return morvat::test::allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return morvat::test::allocate_aligned(n, a); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return morvat::test::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return morvat::test::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  morvat::test::FreeWatch::freeing(p, 0, false);
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  morvat::test::FreeWatch::freeing(p, 0, false);
  std::free(p);
}
// Every delete also reports to the free watch, which checks the blocks a test
// registered. The aligned forms free what the library's aligned new returns.
void operator delete(void* p) noexcept {
  morvat::test::FreeWatch::freeing(p, 0, false);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  morvat::test::FreeWatch::freeing(p, 0, false);
  std::free(p);
}
void operator delete(void* p, std::size_t n) noexcept {
  morvat::test::FreeWatch::freeing(p, n, true);
  std::free(p);
}
void operator delete[](void* p, std::size_t n) noexcept {
  morvat::test::FreeWatch::freeing(p, n, true);
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  morvat::test::FreeWatch::freeing(p, 0, false);
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  morvat::test::FreeWatch::freeing(p, 0, false);
  std::free(p);
}
void operator delete(void* p, std::size_t n, std::align_val_t) noexcept {
  morvat::test::FreeWatch::freeing(p, n, true);
  std::free(p);
}
void operator delete[](void* p, std::size_t n, std::align_val_t) noexcept {
  morvat::test::FreeWatch::freeing(p, n, true);
  std::free(p);
}
