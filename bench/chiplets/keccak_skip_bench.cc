// The Keccak chiplet's skipped zerocheck with and without its skip kernel.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "bench/support/bench_pool.h"
#include "bench/support/keccak_table.h"
#include "chiplets/hash/keccak_chiplet.h"
#include "chiplets/hash/keccak_kernel.h"
#include "platform/thread_config.h"
#include "platform/worker_pool.h"
#include "program/lowering.h"
#include "program/table_column_sources.h"
#include "skip/skip_zerocheck.h"
#include "tests/support/keccak_witness.h"

namespace morvat {
namespace {
using bench::KeccakBenchTable;
using bench::pool_of;
using bench::threads_arg;

// The skipped zerocheck (k = 6, d = 4, B8 lanes) of a Keccak table with the
// Keccak skip kernel against the generic skip column kernels.
// BM_KeccakSkip/<log rows>/<threads>/<kernel>.
void BM_KeccakSkip(benchmark::State& state) {
  const size_t threads = threads_arg(state.range(1));
  const bool kernel = state.range(2) != 0;
  const KeccakBenchTable t(static_cast<uint64_t>(state.range(0)), 11);
  const SumcheckInput& in = t.input;
  std::vector<std::unique_ptr<InlineKernel>> ks;
  if (kernel) ks.push_back(keccak_kernel_factory(in.leaf_cache, in.root_scalars, in.root_bounds));
  WorkerPool& pool = pool_of(threads);
  const SkipPlan plan{6, 4, SkipLane::B8};
  for (auto _ : state) {
    auto v = pool.install([&] { return skip_zerocheck(in, plan, threads, ks, nullptr); });
    if (!v.ok()) state.SkipWithError("skip failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.inputs.size()));
  state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_KeccakSkip)
    ->ArgsProduct({{12, 15, 18}, {1, 0}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace morvat
