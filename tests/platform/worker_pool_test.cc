/*
 * Drives the worker pool and the par:: loops, reductions, joins and scopes, many of them at
 * several thread counts, and checks that results follow from the input and not from scheduling. A
 * typical test builds a pool, enters it through install and compares what comes back with a plain
 * sequential computation; parallel calls made outside install go to the process pool. That pool is
 * built once per process, so the tests of its size and of a failed build run this binary again as
 * a child. The parent passes the setting and a result path through the environment, and the child
 * writes text that the parent compares.
 */
#include "platform/parallel.h"
#include "platform/worker_pool.h"

#include <dirent.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal_fault.h"
#include "platform/result.h"
#include "platform/thread_config.h"
#include "tests/support/allocation_failures.h"

// POSIX leaves this declaration to the program. run_child copies the list to build the child's
// environment.
extern char** environ;

namespace morvat {
namespace {

// Pool sizes every determinism test runs at; 32 oversubscribes the machine.
const size_t kThreadCounts[] = {1, 2, 3, 7, 32};

// The other settings keep their defaults. The caller owns the pool, so one made inside a loop is
// gone before the next thread count's pool is built.
std::unique_ptr<WorkerPool> make_pool(size_t n) {
  WorkerPool::Config config;
  config.num_threads = n;
  return WorkerPool::create(config);
}

// Each xor-shift and each multiplication by an odd constant can be undone modulo 2^64, so distinct
// inputs give distinct outputs and a misplaced item cannot hide behind a collision.
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

// Neither associative nor commutative, so any change of tree shape shows.
uint64_t lopsided(uint64_t a, uint64_t b) { return mix(a * 3 + b); }

// The documented tree, written out directly.
uint64_t reference_tree(size_t l0, size_t l1, size_t leaf, size_t n) {
  // A single leaf folds its items from 7, the start value the test also passes to par::reduce. The
  // last leaf may be short: with n = 1000 and leaf = 7, leaf 142 holds only items 994 to 999.
  if (l1 - l0 == 1) {
    uint64_t acc = 7;
    for (size_t i = l0 * leaf; i < std::min(n, (l0 + 1) * leaf); ++i) acc = lopsided(acc, mix(i));
    return acc;
  }
  // Splits the leaves, not the items, and an odd count puts the smaller half on the left: 143
  // leaves become 71 and 72.
  const size_t mid = l0 + (l1 - l0) / 2;
  return lopsided(reference_tree(l0, mid, leaf, n), reference_tree(mid, l1, leaf, n));
}

TEST(WorkerPool, OrderedCollectKeepsItemOrderAtEveryThreadCount) {
  // Not a multiple of 17 or 4096, so the last piece is short at both of those grains.
  const size_t n = 100'003;
  std::vector<uint64_t> want(n);
  for (size_t i = 0; i < n; ++i) want[i] = mix(i);
  for (size_t threads : kThreadCounts) {
    auto pool = make_pool(threads);
    for (size_t grain : {size_t{1}, size_t{17}, size_t{4096}}) {
      auto got = pool->install([&] { return par::collect(n, [](size_t i) { return mix(i); }, grain); });
      EXPECT_EQ(got, want) << threads << " threads, grain " << grain;
    }
    // A copy, because the callback takes its items by mutable reference and want has to stay the
    // reference.
    std::vector<uint64_t> items(want);
    auto doubled = pool->install([&] {
      return par::collect_slice(std::span<uint64_t>(items), [](uint64_t& v) { return std::to_string(v); });
    });
    ASSERT_EQ(doubled.size(), n);
    for (size_t i = 0; i < n; i += 997) EXPECT_EQ(doubled[i], std::to_string(want[i]));
  }
}

TEST(WorkerPool, ReductionTreeDependsOnlyOnCountAndGrain) {
  struct Case {
    size_t n, grain;
  };
  const Case cases[] = {{1, 1}, {2, 1}, {3, 1}, {1000, 1}, {1000, 7}, {65'537, 0}, {1 << 20, 0}, {1'000'003, 1000}};
  for (const Case& c : cases) {
    // Grain 0 means n / 4096 items a leaf, but at least 1. So 65'537 items give leaves of 16 and
    // 4097 of them, and 1 << 20 items give 4096 leaves of 256. The thread count has no part in it.
    const size_t leaf = c.grain != 0 ? c.grain : std::max<size_t>(1, c.n >> 12);
    const uint64_t want = reference_tree(0, (c.n + leaf - 1) / leaf, leaf, c.n);
    for (size_t threads : kThreadCounts) {
      auto pool = make_pool(threads);
      const uint64_t got = pool->install([&] {
        return par::reduce(c.n, uint64_t{7}, [](size_t i) { return mix(i); }, lopsided, c.grain);
      });
      EXPECT_EQ(got, want) << "n " << c.n << ", grain " << c.grain << ", " << threads << " threads";
    }
  }
  auto pool = make_pool(4);
  // With no items the start value comes back unchanged.
  EXPECT_EQ(pool->install([] { return par::reduce(0, uint64_t{5}, [](size_t) { return uint64_t{1}; }, lopsided); }),
            5u);
}

TEST(WorkerPool, ReductionOfAnAssociativeCombineIsTheSequentialFold) {
  // 2x2 matrices modulo 2^64: associative, not commutative.
  struct M {
    uint64_t a, b, c, d;
    bool operator==(const M&) const = default;
  };
  auto mul = [](const M& x, const M& y) {
    return M{x.a * y.a + x.b * y.c, x.a * y.b + x.b * y.d, x.c * y.a + x.d * y.c, x.c * y.b + x.d * y.d};
  };
  auto item = [](size_t i) { return M{mix(i) | 1, mix(i + 1), mix(i + 2), mix(i + 3) | 1}; };
  const size_t n = 50'000;
  // The identity matrix. Each leaf starts from it again, which changes nothing, and that is why
  // the tree can equal this left-to-right fold.
  M want{1, 0, 0, 1};
  for (size_t i = 0; i < n; ++i) want = mul(want, item(i));
  for (size_t threads : kThreadCounts) {
    auto pool = make_pool(threads);
    // Grain 3 cuts the 50'000 items into 16'667 leaves, the last with two items.
    EXPECT_EQ(pool->install([&] { return par::reduce(n, M{1, 0, 0, 1}, item, mul, 3); }), want);
  }
}

// Counts the leaves of a full binary tree of joins, 2^depth, so a lost or repeated half shows in
// the sum. The two halves write separate variables, which are read only after join has returned,
// so no atomics are needed.
size_t nested_join(size_t depth) {
  if (depth == 0) return 1;
  size_t a = 0, b = 0;
  par::join([&] { a = nested_join(depth - 1); }, [&] { b = nested_join(depth - 1); });
  return a + b;
}

TEST(WorkerPool, NestedJoinsTwentyDeepNeitherDeadlockNorLoseWork) {
  // One thread is the hard case for deadlock: the single worker has to run both halves of every
  // join itself.
  for (size_t threads : {size_t{1}, size_t{2}, size_t{7}}) {
    auto pool = make_pool(threads);
    EXPECT_EQ(pool->install([] { return nested_join(20); }), size_t{1} << 20) << threads << " threads";
  }
  // From outside any pool the join goes to the process pool.
  EXPECT_EQ(nested_join(12), size_t{1} << 12);
}

TEST(WorkerPool, UnbalancedNestingMixesJoinsLoopsAndScopes) {
  auto pool = make_pool(6);
  std::atomic<size_t> count{0};
  pool->install([&] {
    par::for_each_index(64, [&](size_t i) {
      // Each kind of work adds its own share to the count. Item 6 adds 2^6 = 64 here, 1 from its
      // scope and 6 from the inner loop, 71 in all; item 0 opens an empty scope and an empty loop,
      // which must simply return.
      if (i % 3 == 0) count.fetch_add(nested_join(i % 9));
      par::scope([&](par::Scope& s) {
        for (size_t k = 0; k < i % 5; ++k) s.spawn([&] { count.fetch_add(1); });
      });
      par::for_each_index(i, [&](size_t) { count.fetch_add(1); });
    });
  });
  size_t want = 0;
  for (size_t i = 0; i < 64; ++i) want += (i % 3 == 0 ? size_t{1} << (i % 9) : 0) + i % 5 + i;
  EXPECT_EQ(count.load(), want);
}

TEST(WorkerPool, LowestFailingItemWinsAndTheRestStopEarly) {
  const size_t n = 200'000;
  for (size_t threads : kThreadCounts) {
    auto pool = make_pool(threads);
    std::atomic<size_t> ran{0};
    auto err = pool->install([&] {
      return par::try_for_each_index(n, [&](size_t i) -> Result<void, size_t> {
        ran.fetch_add(1, std::memory_order_relaxed);
        if (i % 1000 == 777) return i;
        return {};
      });
    });
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error(), 777u) << threads << " threads";
    // Shows that some items were skipped once an error was known. How many depends on timing, so
    // no tighter bound holds for several threads.
    EXPECT_LT(ran.load(), n) << threads << " threads";
    if (threads == 1) {
      // A single thread goes through the items in order and stops at the failure: items 0 to 777
      // are 778 calls.
      EXPECT_EQ(ran.load(), 778u);
    }
    auto none = pool->install([&] { return par::try_for_each_index(n, [](size_t) -> Status { return {}; }); });
    EXPECT_TRUE(none.ok());
  }
}

// The same bad input gives the same error at every thread count: a failure of
// a lower item replaces one that arrived before it.
TEST(WorkerPool, ALowerItemBeatsAnErrorThatArrivedFirst) {
  // More than one worker is essential: item 0 spins until the last item has run, which on a single
  // thread would never happen.
  auto pool = make_pool(4);
  const size_t n = 64;
  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> high_stored{false};
    auto err = pool->install([&] {
      return par::try_for_each_index(n, [&](size_t i) -> Status {
        if (i == n - 1) {
          high_stored = true;
          return ProverError::protocol("test", "high");
        }
        if (i == 0) {
          // Fails only after the high item's error is in.
          while (!high_stored) std::this_thread::yield();
          // The flag is set before the high item returns, so seeing it does not yet mean that the
          // error has been stored. The pause gives it time to arrive.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return ProverError::protocol("test", "low");
        }
        return {};
      });
    });
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error(), ProverError::protocol("test", "low"));
  }
}

// A result type shaped like Result<T>: ok(), value(), error().
template <class T>
struct Outcome {
  // Both constructors are implicit, so an item's lambda can return a plain value or a plain
  // string.
  Outcome(T v) : value_(std::move(v)) {}
  // T must not be std::string itself, since the two constructors would then have the same
  // signature.
  Outcome(std::string e) : error_(std::move(e)) {}
  bool ok() const { return value_.has_value(); }
  // Callable on an rvalue only, and moves the value out, so T may be move-only. Call it only when
  // ok() holds, because an empty optional must not be dereferenced.
  T&& value() && { return std::move(*value_); }
  std::string error() && { return *error_; }
  std::optional<T> value_;
  std::optional<std::string> error_;
};

TEST(WorkerPool, FallibleCollectGivesValuesInOrderOrTheFirstError) {
  for (size_t threads : kThreadCounts) {
    auto pool = make_pool(threads);
    auto ok = pool->install([] {
      return par::try_collect(10'000, [](size_t i) -> Outcome<uint64_t> { return mix(i); });
    });
    ASSERT_TRUE(ok.ok());
    std::vector<uint64_t> values = std::move(ok).value();
    ASSERT_EQ(values.size(), 10'000u);
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], mix(i));
    auto bad = pool->install([] {
      // A move-only value type: a copy anywhere on the way from the item to the result would not
      // compile.
      return par::try_collect(10'000, [](size_t i) -> Outcome<std::unique_ptr<int>> {
        if (i == 4321) return std::string("item 4321");
        return std::make_unique<int>(static_cast<int>(i));
      });
    });
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(std::move(bad).error(), "item 4321");
  }
}

TEST(WorkerPool, AFaultOnAWorkerComesBackToTheWaiter) {
  auto pool = make_pool(4);
  try {
    pool->install([] {
      par::for_each_index(10'000, [](size_t i) {
        if (i == 6789) internal_fault("fault at item 6789");
      });
    });
    FAIL() << "no fault";
  } catch (const InternalFault& f) {
    EXPECT_EQ(f.message(), "fault at item 6789");
  }
  // From a thread outside every pool, through the process pool.
  EXPECT_THROW(par::for_each_index(1000, [](size_t i) { check_index(i, 999); }), InternalFault);
  // The stolen half of a join: a waits until a thief has started b.
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> b_started{false};
    try {
      pool->install([&] {
        par::join(
            [&] {
              // The deadline bounds the wait, so a run in which no thief turns up ends instead of
              // hanging.
              const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
              while (!b_started && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            },
            [&] {
              // Set before the fault, so that the other half stops waiting even though this one
              // never returns normally.
              b_started = true;
              internal_fault("fault in the stolen half");
            });
      });
      FAIL() << "no fault";
    } catch (const InternalFault& f) {
      EXPECT_EQ(f.message(), "fault in the stolen half");
    }
    EXPECT_TRUE(b_started);
  }
  // A spawned closure; the scope still waits for the others.
  std::atomic<int> finished{0};
  EXPECT_THROW(pool->install([&] {
    par::scope([&](par::Scope& s) {
      // k is captured by copy, because the loop may have moved on by the time a closure runs.
      for (int k = 0; k < 100; ++k)
        s.spawn([&, k] {
          if (k == 50) internal_fault("spawned fault");
          finished.fetch_add(1);
        });
    });
  }),
               InternalFault);
  // Only closure 50 throws before its increment, which leaves 99 of the 100.
  EXPECT_EQ(finished.load(), 99);
  // The pool still works afterwards.
  EXPECT_EQ(pool->install([] { return nested_join(10); }), 1024u);
}

TEST(WorkerPool, ScopesWaitForEverythingSpawnedAtAnyDepth) {
  for (size_t threads : {size_t{1}, size_t{3}, size_t{8}}) {
    auto pool = make_pool(threads);
    // One counter for each second-level closure: i * 100 + k, with i below 50 and k below 100,
    // hits each of the 5000 slots once. A lost closure leaves a 0 and a doubled one a 2.
    std::vector<std::atomic<int>> hits(5000);
    const int r = pool->install([&] {
      return par::scope([&](par::Scope& s) {
        for (size_t i = 0; i < 50; ++i)
          s.spawn([&, i](par::Scope& inner) {
            for (size_t k = 0; k < 100; ++k) inner.spawn([&, i, k] { hits[i * 100 + k].fetch_add(1); });
          });
        // The body's value becomes the scope's result and passes on through install.
        return 42;
      });
    });
    EXPECT_EQ(r, 42);
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  }
  // Off-pool: the scope runs on the process pool.
  std::atomic<int> n{0};
  par::scope([&](par::Scope& s) {
    for (int k = 0; k < 10; ++k) s.spawn([&] { n.fetch_add(1); });
  });
  EXPECT_EQ(n.load(), 10);
}

TEST(WorkerPool, ChunksAndSlicesCoverEveryItemOnce) {
  auto pool = make_pool(5);
  struct Case {
    size_t n, chunk;
  };
  // In turn: no items, one short chunk, a short last chunk, an exact multiple, many chunks, and a
  // chunk larger than the whole range.
  for (const Case c : {Case{0, 3}, Case{1, 3}, Case{10, 3}, Case{12, 3}, Case{100'000, 1024}, Case{5, 100}}) {
    std::vector<int> seen(c.n, 0);
    std::atomic<size_t> chunks{0};
    pool->install([&] {
      par::for_each_chunk(c.n, c.chunk, [&](size_t b, size_t e) {
        EXPECT_EQ(b % c.chunk, 0u);
        EXPECT_TRUE(e == std::min(c.n, b + c.chunk));
        // Plain ints are enough as long as chunks do not overlap, since no index is then written
        // by two threads.
        for (size_t i = b; i < e; ++i) ++seen[i];
        chunks.fetch_add(1);
      });
    });
    // Rounds up: 10 items in chunks of 3 make (10 + 2) / 3 = 4 chunks, and 0 items make none.
    EXPECT_EQ(chunks.load(), (c.n + c.chunk - 1) / c.chunk);
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int v) { return v == 1; }));
  }
  // A chunk size of 0 has to end in a fault, not in a division by zero or an endless loop.
  EXPECT_THROW(par::for_each_chunk(10, 0, [](size_t, size_t) {}), InternalFault);

  std::vector<uint64_t> data(10'000);
  pool->install([&] {
    par::for_each_slice(std::span<uint64_t>(data), [](uint64_t& v) { v += 3; });
    // c is the index of the piece. The first loop has finished by now, so item i ends at 3 + i /
    // 333: item 1000 lies in piece 3 and ends at 6.
    par::for_each_slice_chunk(std::span<uint64_t>(data), 333, [](std::span<uint64_t> piece, size_t c) {
      for (uint64_t& v : piece) v += c;
    });
  });
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], 3 + i / 333);

  // Types without a default constructor, and bools (no packed-bit races).
  struct NoDefault {
    explicit NoDefault(size_t v) : v(v) {}
    size_t v;
  };
  // A result vector sized in advance with default elements would not compile for this type.
  auto nd = pool->install([] { return par::collect(1000, [](size_t i) { return NoDefault(i * 2); }); });
  for (size_t i = 0; i < nd.size(); ++i) ASSERT_EQ(nd[i].v, i * 2);
  auto bits = pool->install([] { return par::collect(100'001, [](size_t i) { return i % 3 == 1; }); });
  for (size_t i = 0; i < bits.size(); ++i) ASSERT_EQ(bits[i], i % 3 == 1);
}

TEST(WorkerPool, InstallRunsOnTheRightPoolAndHandsBackResults) {
  // The sizes differ, so the thread count seen inside a closure tells which pool it runs on.
  auto a = make_pool(3);
  auto b = make_pool(5);
  // The test's own thread is no worker: it has no index, and the count it sees is that of the
  // process pool.
  EXPECT_FALSE(current_worker_index().has_value());
  EXPECT_EQ(current_num_threads(), global_pool().num_threads());

  const size_t seen = a->install([&] {
    EXPECT_EQ(current_num_threads(), 3u);
    EXPECT_LT(*current_worker_index(), 3u);
    // Inline on its own pool.
    const auto me = std::this_thread::get_id();
    a->install([&] { EXPECT_EQ(std::this_thread::get_id(), me); });
    // A worker of another pool waits for b while helping its own pool.
    return b->install([&] {
      // me is a worker of a, so a closure that b runs has to be on another thread.
      EXPECT_NE(std::this_thread::get_id(), me);
      return current_num_threads();
    });
  });
  EXPECT_EQ(seen, 5u);

  std::set<size_t> indices;
  // Guards the set, which the loop body fills from several workers at once.
  std::mutex m;
  b->install([&] {
    par::for_each_index(10'000, [&](size_t) {
      std::lock_guard<std::mutex> g(m);
      indices.insert(*current_worker_index());
    });
  });
  EXPECT_FALSE(indices.empty());
  // Which workers get items is up to scheduling, so the set need not hold all five indices; only
  // their range is certain.
  EXPECT_LT(*indices.rbegin(), 5u);

  int x = 5;
  // The explicit return type keeps the reference. Without it the lambda would return an int by
  // value, to which ref could not bind.
  int& ref = a->install([&]() -> int& { return x; });
  EXPECT_EQ(&ref, &x);
  auto owned = a->install([] { return std::make_unique<int>(9); });
  EXPECT_EQ(*owned, 9);
}

TEST(WorkerPool, ManyThreadsInstallAtOnce) {
  auto pool = make_pool(4);
  std::vector<std::thread> callers;
  std::atomic<size_t> total{0};
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([&] {
      // Each nested_join(6) gives 64, so 8 callers with 50 calls each reach 25'600.
      for (int k = 0; k < 50; ++k) total.fetch_add(pool->install([] { return nested_join(6); }));
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(total.load(), size_t{8 * 50 * 64});
}

// Sums CPU time over all threads of the process: a sleeping worker adds nothing, a spinning one
// its full running time.
double process_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

TEST(WorkerPool, IdleWorkersSleepAndWakePromptly) {
  auto pool = make_pool(8);
  // Gives the workers something to do first, so that the quiet stretch tests their return to sleep
  // and not a pool that was never used.
  pool->install([] { par::for_each_index(100'000, [](size_t i) { (void)mix(i); }); });
  // Let the spinning end, then measure a quiet stretch.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double idle_cpu = process_cpu_seconds() - before;
  // A tenth of one core over the 0.3 s stretch. A single worker that kept spinning would use about
  // 0.3 s and fail this.
  EXPECT_LT(idle_cpu, 0.03) << "idle workers used " << idle_cpu << " s of CPU";

  const auto t0 = std::chrono::steady_clock::now();
  const size_t got = pool->install([] { return nested_join(8); });
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(got, 256u);
  // The work is tiny, 256 leaves, so a worker that woke only after a long timeout would show here.
  EXPECT_LT(waited, std::chrono::milliseconds(100));
}

// The name of every thread of this process.
std::vector<std::string> thread_names() {
  // Linux lists each thread as a directory under /proc/self/task and keeps its name in the file
  // comm, cut to 15 characters. If the directory cannot be opened the list stays empty.
  std::vector<std::string> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      // Skips the entries for the directory itself and its parent, which are not threads.
      if (e->d_name[0] == '.') continue;
      // A thread that ends before its file is opened leaves an empty name in the list, which
      // matches none of the names looked for.
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

TEST(WorkerPool, ThreadsCarryTheirNames) {
  WorkerPool::Config config;
  config.num_threads = 5;
  config.thread_name = [](size_t i) { return "mvtest-" + std::to_string(i); };
  auto pool = WorkerPool::create(config);
  // Read straight after create returns, so the workers must already carry their names by then.
  const std::vector<std::string> all = thread_names();
  // A multiset, so that two threads sharing a name show as a count of 2.
  const std::multiset<std::string> names(all.begin(), all.end());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(names.count("mvtest-" + std::to_string(i)), 1u) << i;
  EXPECT_EQ(names.count("mvtest-5"), 0u);
}

size_t own_stack_size() {
  // Asks about the calling thread, so it says something of a pool only when installed there. On
  // failure it returns 0, which fails the callers' lower bound.
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  pthread_attr_getstacksize(&attr, &size);
  // The attributes filled in by pthread_getattr_np may own memory, which this releases.
  pthread_attr_destroy(&attr);
  return size;
}

TEST(WorkerPool, WorkersHave16MiBStacks) {
  EXPECT_EQ(kWorkerStackSize, 16'777'216u);
  WorkerPool::Config config;
  config.num_threads = 2;
  config.stack_size = 0;  // the default
  auto pool = WorkerPool::create(config);
  EXPECT_GE(pool->install(own_stack_size), kWorkerStackSize);
  EXPECT_GE(global_pool().install(own_stack_size), kWorkerStackSize);
}

TEST(ThreadConfig, NamesAreMorvatDashIndex) {
  EXPECT_EQ(worker_thread_name(0), "morvat-0");
  EXPECT_EQ(worker_thread_name(17), "morvat-17");
  // The highest index in a pool of the maximum 65'535 threads. Its name has 12 characters and
  // still fits the 15 that Linux keeps.
  EXPECT_EQ(worker_thread_name(65534), "morvat-65534");
}

TEST(ThreadConfig, ParsesOnlyPlainUnsignedDecimals) {
  struct Case {
    std::string text;
    std::optional<uint64_t> want;
  };
  // One leading plus and leading zeros are accepted; a minus is refused even before 0, as are
  // spaces and other trailing bytes. The largest 64-bit value parses, and one more gives nullopt
  // instead of wrapping round to 0.
  const Case cases[] = {
      {"4", 4},
      {"+4", 4},
      {"007", 7},
      {"0", 0},
      {"+0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++4", std::nullopt},
      {" 4", std::nullopt},
      {"4 ", std::nullopt},
      {"-4", std::nullopt},
      {"-0", std::nullopt},
      {"4x", std::nullopt},
      {"0x10", std::nullopt},
      {"4\n", std::nullopt},
      {"\xef\xbc\x94", std::nullopt},  // a full-width digit
      {"\xff", std::nullopt},
      {"4\xc3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_thread_count(c.text), c.want) << '"' << c.text << '"';
}

TEST(ThreadConfig, DefaultIsThePowerOfTwoBelowTheCpuCount) {
  // The power of two is strictly below the CPU count: 8 CPUs give 4, 9 give 8. Counts of 1 and 0
  // have no such power and give 1.
  const std::pair<size_t, size_t> cases[] = {{1, 1},  {2, 1},  {3, 2},   {4, 2},   {5, 4},    {8, 4},
                                             {9, 8},  {15, 8}, {16, 8},  {17, 16}, {64, 32},  {65, 64},
                                             {0, 1}};
  for (auto [cpus, want] : cases) EXPECT_EQ(default_thread_count(cpus), want) << cpus << " CPUs";
}

TEST(ThreadConfig, ZeroMeansOnePerCpuAndTheCountIsCapped) {
  EXPECT_EQ(pool_thread_count(0, 12), 12u);
  // Without a known CPU count, a request of 0 falls back to one thread.
  EXPECT_EQ(pool_thread_count(0, std::nullopt), 1u);
  EXPECT_EQ(pool_thread_count(3, 12), 3u);
  EXPECT_EQ(pool_thread_count(65'535, 12), 65'535u);
  // The count has to be capped, not narrowed: cut to 16 bits, 65'536 would become 0. An explicit
  // request is not limited by the 12 CPUs.
  EXPECT_EQ(pool_thread_count(65'536, 12), 65'535u);
  EXPECT_EQ(pool_thread_count(UINT64_MAX, 12), 65'535u);
}

// The process pool reads MORVAT_THREADS once, so each case runs in a child
// process: this test binary again, filtered to the child test below.
constexpr const char* kChildResultVar = "MORVAT_TEST_POOL_RESULT";

// Returns what the child wrote to result_path, or a short failure text that equals no expected
// result, so callers need a single comparison. With nullopt the child runs with MORVAT_THREADS
// unset.
std::string run_child(const std::optional<std::string>& morvat_threads, const std::string& result_path,
                      const char* test = "WorkerPoolChild.ReportGlobalPool") {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Drops inherited entries, so that the ones added below are the only ones and getenv in the
    // child cannot find an old value first.
    if (entry.rfind("MORVAT_THREADS=", 0) == 0 || entry.rfind(kChildResultVar, 0) == 0) continue;
    env.push_back(entry);
  }
  if (morvat_threads) env.push_back("MORVAT_THREADS=" + *morvat_threads);
  env.push_back(std::string(kChildResultVar) + "=" + result_path);
  std::vector<char*> envp;
  // Done only once env is complete: a later push_back could move the strings and leave these
  // pointers dangling.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = std::string("--gtest_filter=") + test;
  std::string brief = "--gtest_brief=1";
  char* argv[] = {exe.data(), filter.data(), brief.data(), nullptr};
  // Removes the previous result, so a child that writes nothing yields empty text and not a stale
  // answer.
  std::remove(result_path.c_str());
  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return "spawn failed";
  int status = 0;
  waitpid(pid, &status, 0);
  // A gtest binary exits with a nonzero status when a test fails, so the child's own expectations
  // count here too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  std::ifstream in(result_path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(WorkerPoolChild, ReportGlobalPool) {
  const char* result_path = std::getenv(kChildResultVar);
  // In an ordinary run of the binary the variable is unset and the test skips itself.
  if (result_path == nullptr) GTEST_SKIP() << "runs as a child of GlobalPoolFollowsMorvatThreads";
  // Builds the pool from the environment the parent set. It has to come before the setenv below,
  // which would otherwise decide the size.
  const size_t n = global_pool().num_threads();
  // Read once: a later change of the variable changes nothing.
  setenv("MORVAT_THREADS", "2", 1);
  EXPECT_EQ(global_pool().num_threads(), n);
  EXPECT_EQ(current_num_threads(), n);
  // Every worker carries its name, and only the pool's threads do.
  std::set<std::string> names;
  size_t named = 0;
  for (const std::string& name : thread_names()) {
    if (name.rfind("morvat-", 0) == 0) {
      names.insert(name);
      ++named;
    }
  }
  // Both counts are needed: a thread too many raises named, while a repeated name lowers the
  // number of distinct names.
  bool names_ok = named == n && names.size() == n;
  for (size_t i = 0; i < n; ++i) names_ok = names_ok && names.count(worker_thread_name(i)) == 1;
  std::ofstream out(result_path);
  out << "threads=" << n << (names_ok ? " names=ok" : " names=bad");
}

// A failure of the first build is reported as an internal fault, whatever its
// kind, and again on the next call: the pool is not built twice.
TEST(WorkerPoolChild, ReportFailedGlobalPool) {
  const char* result_path = std::getenv(kChildResultVar);
  if (result_path == nullptr) GTEST_SKIP() << "runs as a child of AFailedGlobalPoolStaysFailed";
  // The first build meets one failed allocation; the second call none.
  std::string seen[2];
  for (std::string& outcome : seen) {
    // Arms the failure in the first round only. Nothing may allocate between here and
    // global_pool(), or the failure would be spent outside the pool's build.
    test::fail_nth_allocation(&outcome == &seen[0] ? 1 : 0);
    try {
      outcome = "pool of " + std::to_string(global_pool().num_threads());
    } catch (const InternalFault& f) {
      // Disarmed before the text is put together, so that a failure still pending cannot hit the
      // handler's own allocations.
      test::fail_nth_allocation(0);
      outcome = "fault: " + f.message();
    } catch (const std::bad_alloc&) {
      test::fail_nth_allocation(0);
      outcome = "bad_alloc escaped";
    }
    test::fail_nth_allocation(0);
  }
  std::ofstream out(result_path);
  out << seen[0] << "\n" << seen[1];
}

TEST(WorkerPool, AFailedGlobalPoolStaysFailed) {
  char tmpl[] = "/tmp/morvat_pool_child_XXXXXX";
  // mkstemp creates the file and so reserves a unique name. Only the name is needed: run_child
  // deletes the file and the child writes it anew.
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  // The thread setting is a valid one, which leaves the failed allocation as the reason for the
  // fault.
  const std::string got = run_child("2", tmpl, "WorkerPoolChild.ReportFailedGlobalPool");
  std::remove(tmpl);
  const std::string fault = "fault: worker pool: cannot be built: std::bad_alloc";
  EXPECT_EQ(got, fault + "\n" + fault);
}

TEST(WorkerPool, GlobalPoolFollowsMorvatThreads) {
  // An unknown CPU count becomes 1 here, just as pool_thread_count treats it for a request of 0.
  const size_t cpus = available_cpu_count().value_or(1);
  const size_t def = default_thread_count(cpus);
  struct Case {
    std::optional<std::string> value;
    size_t want;
  };
  // Text that does not parse falls back to the default, while 0 asks for one thread per CPU: on 8
  // CPUs that is 4 against 8.
  const Case cases[] = {
      {std::nullopt, def}, {"3", 3}, {"+4", 4}, {" 4", def},   {"-4", def}, {"4x", def},
      {"", def},           {"0", cpus}, {"\xff", def}, {"18446744073709551616", def},
  };
  char tmpl[] = "/tmp/morvat_pool_child_XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const Case& c : cases) {
    const std::string got = run_child(c.value, tmpl);
    EXPECT_EQ(got, "threads=" + std::to_string(c.want) + " names=ok")
        << "MORVAT_THREADS=" << (c.value ? '"' + *c.value + '"' : std::string("(unset)"));
  }
  std::remove(tmpl);
}

}  // namespace
}  // namespace morvat
