// The pool's three basic costs beside oneTBB's, both at the machine's full
// thread count: one fork-join of two empty closures, a parallel for-each over
// 2^20 trivial items, and a reduction over 2^24 B128 additions. Each loop runs
// inside the pool (ours: install, TBB: its arena), so what is timed is the
// primitive itself and not the hand-over from an outside thread.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "field/binary_field.h"
#include "platform/thread_config.h"
#include "platform/parallel.h"
#include "platform/worker_pool.h"

#if defined(MORVAT_HAVE_TBB)
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>
#endif

namespace morvat {
namespace {

constexpr size_t kForEachItems = size_t{1} << 20;
constexpr size_t kReduceItems = size_t{1} << 24;

size_t full_thread_count() { return available_cpu_count().value_or(1); }

WorkerPool& bench_pool() {
  static std::unique_ptr<WorkerPool> pool = [] {
    WorkerPool::Config config;
    config.num_threads = full_thread_count();
    config.thread_name = worker_thread_name;
    return WorkerPool::create(config);
  }();
  return *pool;
}

// Item i of the reduction: cheap to make, different in every word.
inline B128 reduce_item(size_t i) { return {i * 0x9e3779b97f4a7c15ull, i ^ 0xc2b2ae3d27d4eb4full}; }

void BM_Join(benchmark::State& state) {
  bench_pool().install([&] {
    for (auto _ : state) par::join([] {}, [] {});
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Join);

void BM_ForEach(benchmark::State& state) {
  std::vector<uint64_t> data(kForEachItems, 1);
  bench_pool().install([&] {
    for (auto _ : state) {
      par::for_each_index(kForEachItems, [&](size_t i) { data[i] = data[i] * 3 + i; });
      benchmark::ClobberMemory();
    }
  });
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kForEachItems));
}
BENCHMARK(BM_ForEach)->Unit(benchmark::kMicrosecond);

void BM_Reduce(benchmark::State& state) {
  bench_pool().install([&] {
    for (auto _ : state) {
      B128 sum = par::reduce(
          kReduceItems, B128::zero(), [](size_t i) { return reduce_item(i); }, [](B128 a, B128 b) { return a + b; });
      benchmark::DoNotOptimize(sum);
    }
  });
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kReduceItems));
}
BENCHMARK(BM_Reduce)->Unit(benchmark::kMicrosecond);

#if defined(MORVAT_HAVE_TBB)

tbb::task_arena& tbb_arena() {
  static tbb::task_arena arena(static_cast<int>(full_thread_count()));
  return arena;
}

void BM_TbbJoin(benchmark::State& state) {
  tbb_arena().execute([&] {
    for (auto _ : state) tbb::parallel_invoke([] {}, [] {});
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TbbJoin);

void BM_TbbForEach(benchmark::State& state) {
  std::vector<uint64_t> data(kForEachItems, 1);
  tbb_arena().execute([&] {
    for (auto _ : state) {
      tbb::parallel_for(size_t{0}, kForEachItems, [&](size_t i) { data[i] = data[i] * 3 + i; });
      benchmark::ClobberMemory();
    }
  });
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kForEachItems));
}
BENCHMARK(BM_TbbForEach)->Unit(benchmark::kMicrosecond);

void BM_TbbReduce(benchmark::State& state) {
  tbb_arena().execute([&] {
    for (auto _ : state) {
      B128 sum = tbb::parallel_reduce(
          tbb::blocked_range<size_t>(0, kReduceItems), B128::zero(),
          [](const tbb::blocked_range<size_t>& r, B128 acc) {
            for (size_t i = r.begin(); i != r.end(); ++i) acc += reduce_item(i);
            return acc;
          },
          [](B128 a, B128 b) { return a + b; });
      benchmark::DoNotOptimize(sum);
    }
  });
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kReduceItems));
}
BENCHMARK(BM_TbbReduce)->Unit(benchmark::kMicrosecond);

// TBB's own fixed-tree reduction, the closer peer to ours.
void BM_TbbDeterministicReduce(benchmark::State& state) {
  tbb_arena().execute([&] {
    for (auto _ : state) {
      B128 sum = tbb::parallel_deterministic_reduce(
          tbb::blocked_range<size_t>(0, kReduceItems, 4096), B128::zero(),
          [](const tbb::blocked_range<size_t>& r, B128 acc) {
            for (size_t i = r.begin(); i != r.end(); ++i) acc += reduce_item(i);
            return acc;
          },
          [](B128 a, B128 b) { return a + b; });
      benchmark::DoNotOptimize(sum);
    }
  });
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kReduceItems));
}
BENCHMARK(BM_TbbDeterministicReduce)->Unit(benchmark::kMicrosecond);

#endif

}  // namespace
}  // namespace morvat
