/*
 * Exercises a mutex that owns its value and remembers whether an exception unwound through a
 * holder. Access goes through the guard that lock or try_lock returns, and the guard's destructor
 * both releases the lock and decides on the mark. The tests cover mutual exclusion, what does and
 * does not set the mark, and release through a moved guard.
 */
#include "platform/poison_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace morvat {
namespace {

TEST(PoisonMutex, GuardsItsValueAcrossThreads) {
  PoisonMutex<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // The temporary guard lives until the end of the full expression, so the lock covers both
      // the read and the write of the increment. Without that, updates could be lost and the total
      // fall below 8 * 10000.
      for (int k = 0; k < 10'000; ++k) ++*counter.lock();
    });
  for (auto& t : threads) t.join();
  auto g = counter.lock();
  EXPECT_EQ(*g, 80'000);
  EXPECT_FALSE(g.poisoned());
}

TEST(PoisonMutex, AFaultWhileHeldMarksItForEveryLaterHolder) {
  PoisonMutex<std::vector<int>> m;
  try {
    auto g = m.lock();
    g->push_back(1);
    throw std::runtime_error("fault while held");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  {
    auto g = m.lock();  // taken all the same
    EXPECT_TRUE(g.poisoned());
    EXPECT_EQ(g->size(), 1u);
  }
  auto again = m.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->poisoned());
  // The guard must let go first, because the lock taken after clear_poison is on this same thread.
  again->unlock();
  m.clear_poison();
  EXPECT_FALSE(m.lock().poisoned());
}

TEST(PoisonMutex, OnlyUnwindingThroughTheHolderMarksIt) {
  PoisonMutex<int> m(0);
  // An exception caught inside the locked stretch does not mark it.
  {
    auto g = m.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(m.is_poisoned());
  // A lock taken and released normally while another exception unwinds (in a
  // destructor) does not mark it either.
  struct LocksInDestructor {
    PoisonMutex<int>* m;
    ~LocksInDestructor() { ++*m->lock(); }
  };
  try {
    LocksInDestructor l{&m};
    throw std::runtime_error("unwinding elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(*m.lock(), 1);
}

TEST(PoisonMutex, TryLockFailsWhileAnotherThreadHoldsIt) {
  PoisonMutex<int> m(3);
  auto g = m.lock();
  // Starts true, so a false can only have come from the thread's failed attempt.
  bool got = true;
  std::thread([&] { got = m.try_lock().has_value(); }).join();
  EXPECT_FALSE(got);
  g.unlock();
  std::thread([&] { got = m.try_lock().has_value(); }).join();
  EXPECT_TRUE(got);
}

TEST(PoisonMutex, AMovedGuardUnlocksOnce) {
  PoisonMutex<int> m(0);
  {
    auto a = m.lock();
    // The guards are destroyed in reverse order: b releases the lock, then the emptied a must do
    // nothing.
    auto b = std::move(a);
    *b = 5;
  }
  auto c = m.try_lock();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(**c, 5);
}

}  // namespace
}  // namespace morvat
