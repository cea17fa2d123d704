#include "tests/support/allocation_failures.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace morvat::test {
namespace {

std::atomic<long> g_countdown{0};

void* allocate(std::size_t n) {
  if (g_countdown.load(std::memory_order_relaxed) > 0 && g_countdown.fetch_sub(1, std::memory_order_relaxed) == 1)
    throw std::bad_alloc();
  void* p = std::malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void fail_nth_allocation(long n) { g_countdown.store(n, std::memory_order_relaxed); }

bool allocation_failure_pending() { return g_countdown.load(std::memory_order_relaxed) > 0; }

}  // namespace morvat::test

void* operator new(std::size_t n) { return morvat::test::allocate(n); }
void* operator new[](std::size_t n) { return morvat::test::allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
