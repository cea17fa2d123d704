// The hash chiplets' zerocheck rounds with their inline kernels against the
// generic path over the same lowered constraints, single thread and full
// pool: every round of a table's zerocheck (round polynomial and bind), on a
// witness of real Keccak-f[1600] permutations or SHA-256 compressions.
// Items are permutations or compressions.
//
// BM_<Chiplet>Rounds/<log rows>/<threads>/<kernel>: threads 0 is the full
// pool; kernel 1 with the inline kernel, 0 generic.
//
// BM_Sha256Skip/<log rows>/<threads>/<r>: the univariate skip round alone of
// the same table, on the plan a proof of it takes (B16 lanes, the largest k).

#include <benchmark/benchmark.h>

#include <time.h>

#include <memory>
#include <random>
#include <vector>

#include "bench/support/bench_pool.h"
#include "bench/support/chiplet_lowering.h"
#include "bench/support/keccak_table.h"
#include "chiplets/hash/keccak_chiplet.h"
#include "chiplets/hash/keccak_kernel.h"
#include "chiplets/hash/sha256_chiplet.h"
#include "chiplets/hash/sha256_kernel.h"
#include "platform/thread_config.h"
#include "platform/worker_pool.h"
#include "program/lowering.h"
#include "program/table_column_sources.h"
#include "skip/skip_plan.h"
#include "skip/skip_zerocheck.h"
#include "sumcheck/column_source.h"
#include "sumcheck/sumcheck_state.h"
#include "tests/support/keccak_witness.h"
#include "tests/support/sha256_witness.h"

namespace morvat {
namespace {
using bench::KeccakBenchTable;
using bench::lower;
using bench::pool_of;
using bench::random_b256;
using bench::threads_arg;

// CPU time of the calling thread (of every thread of the process) in
// milliseconds, to the nanosecond clock (the resource counters tick in
// milliseconds, too coarse for one round).
double clock_ms(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return 1e3 * static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_nsec);
}
double thread_cpu_ms() { return clock_ms(CLOCK_THREAD_CPUTIME_ID); }
double process_cpu_ms() { return clock_ms(CLOCK_PROCESS_CPUTIME_ID); }

// Every round of the zerocheck; the state is built outside the timing.
template <class Factory>
void run_rounds(benchmark::State& state, const SumcheckInput& in, Factory&& factory, double items) {
  const size_t threads = threads_arg(state.range(1));
  const bool kernel = state.range(2) != 0;
  WorkerPool& pool = pool_of(threads);
  std::mt19937_64 g(5);
  std::vector<B256> challenges(in.num_vars);
  for (auto& c : challenges) c = random_b256(g);
  double worker_cpu = 0, poly_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<InlineKernel>> ks;
    if (kernel) ks.push_back(factory(in));
    SumcheckState s = pool.install([&] { return SumcheckState::create(in, std::move(ks)); });
    state.ResumeTiming();
    pool.install([&] {
      const double t0 = thread_cpu_ms();
      B256 claim = B256::zero();
      for (uint64_t round = 0; round < in.num_vars; ++round) {
        const double p0 = thread_cpu_ms();
        const auto v = s.round_poly(claim);
        benchmark::DoNotOptimize(v.data());
        poly_cpu += thread_cpu_ms() - p0;
        s.bind(challenges[round]);
      }
      worker_cpu += thread_cpu_ms() - t0;
    });
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items));
  state.counters["threads"] = static_cast<double>(threads);
  // The CPU time of the thread that ran the rounds (all of it on 1 thread):
  // a figure the machine's load disturbs less than the wall time.
  state.counters["worker_cpu_ms"] = worker_cpu / static_cast<double>(state.iterations());
  // Of which the round polynomials (the rest is the binds).
  state.counters["round_poly_cpu_ms"] = poly_cpu / static_cast<double>(state.iterations());
}

void BM_KeccakRounds(benchmark::State& state) {
  const KeccakBenchTable t(static_cast<uint64_t>(state.range(0)), 7);
  run_rounds(state, t.input, [](const SumcheckInput& i) {
    return std::unique_ptr<InlineKernel>(keccak_kernel_factory(i.leaf_cache, i.root_scalars, i.root_bounds));
  }, static_cast<double>(t.inputs.size()));
}
BENCHMARK(BM_KeccakRounds)
    ->ArgsProduct({{10, 13, 15}, {1, 0}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// A random SHA-256 table of 2^nv rows at r rounds a row, lowered.
SumcheckInput sha256_table(uint64_t nv, uint64_t r, std::mt19937_64& g, test::Sha256Witness& w,
                           std::vector<TraceColumn>& cols, uint64_t& compressions) {
  const uint64_t rows = uint64_t{1} << nv;
  const ChipletDef def = sha256_def_factory(r).value();
  std::vector<std::pair<test::Sha256State, test::Sha256Block>> blocks(rows / (64 / r));
  for (auto& [s, b] : blocks) {
    for (auto& x : s) x = static_cast<uint32_t>(g());
    for (auto& x : b) x = static_cast<uint32_t>(g());
  }
  compressions = blocks.size();
  w = test::sha256_witness(blocks, r, rows);
  cols = w.columns();
  return lower(def, cols, nv, g);
}

void BM_Sha256Skip(benchmark::State& state) {
  const uint64_t nv = static_cast<uint64_t>(state.range(0));
  const size_t threads = threads_arg(state.range(1));
  const uint64_t r = static_cast<uint64_t>(state.range(2));
  std::mt19937_64 g(9);
  test::Sha256Witness w;
  std::vector<TraceColumn> cols;
  uint64_t compressions = 0;
  const SumcheckInput in = sha256_table(nv, r, g, w, cols, compressions);
  TableProofShape shape;
  shape.num_vars = nv;
  shape.degree = 3;  // roots of degree 2 and the Eq factor
  shape.force_b16_lanes = true;
  const SkipPlan plan = choose_skip(shape);
  WorkerPool& pool = pool_of(threads);
  double worker_cpu = 0, all_cpu = 0;
  for (auto _ : state) {
    const double a0 = process_cpu_ms();
    pool.install([&] {
      const double t0 = thread_cpu_ms();
      auto v = skip_zerocheck(in, plan, threads, {}, nullptr);
      if (!v.ok()) state.SkipWithError("skip_zerocheck failed");
      benchmark::DoNotOptimize(v);
      worker_cpu += thread_cpu_ms() - t0;
    });
    all_cpu += process_cpu_ms() - a0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * compressions));
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["k"] = static_cast<double>(plan.k);
  state.counters["worker_cpu_ms"] = worker_cpu / static_cast<double>(state.iterations());
  // Every thread's, the pool's waits included: on a loaded machine a figure
  // of the work that the wall time is not.
  state.counters["process_cpu_ms"] = all_cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Sha256Skip)
    ->ArgsProduct({{16}, {1, 0}, {4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_Sha256Rounds(benchmark::State& state) {
  const uint64_t nv = static_cast<uint64_t>(state.range(0));
  const uint64_t r = static_cast<uint64_t>(state.range(3));
  std::mt19937_64 g(9);
  test::Sha256Witness w;
  std::vector<TraceColumn> cols;
  uint64_t compressions = 0;
  const SumcheckInput in = sha256_table(nv, r, g, w, cols, compressions);
  run_rounds(state, in, [r](const SumcheckInput& i) {
    return std::unique_ptr<InlineKernel>(sha256_kernel_factory(r, i.leaf_cache, i.root_scalars, i.root_bounds));
  }, static_cast<double>(compressions));
}
BENCHMARK(BM_Sha256Rounds)
    ->ArgsProduct({{12, 14}, {1, 0}, {1, 0}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace morvat

namespace morvat {
namespace {

// One per-pair call of the Keccak kernel (two row pairs, points 1 .. 3), and
// one packed chunk of 64 pairs in each of the first two rounds.
struct KeccakPieces {
  KeccakBenchTable table{11, 3};
  const SumcheckInput& in = table.input;
  std::unique_ptr<KeccakKernel> kernel = keccak_kernel_factory(in.leaf_cache, in.root_scalars, in.root_bounds);
  std::vector<ColumnPair> pairs;

  KeccakPieces() {
    std::mt19937_64& g = table.rng;
    pairs.resize(in.sources.size());
    for (auto& p : pairs) p = {{random_b256(g), random_b256(g)}, {random_b256(g), random_b256(g)}};
  }
};

void BM_KeccakEvaluate(benchmark::State& state) {
  static KeccakPieces k;
  std::vector<B256Pair> points(4);
  for (size_t i = 0; i < 4; ++i) points[i] = {interpolation_point(i), interpolation_point(i)};
  auto scratch = k.kernel->make_scratch();
  std::vector<B256Pair> out(16);
  for (auto _ : state) {
    k.kernel->evaluate(k.pairs, points, 4, out, 1, *scratch);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 2);  // row pairs
}
BENCHMARK(BM_KeccakEvaluate);

void BM_KeccakPackedRound(benchmark::State& state) {
  static KeccakPieces k;
  const uint64_t bound = static_cast<uint64_t>(state.range(0));
  std::mt19937_64 g(4);
  std::vector<ColumnSource> srcs;
  for (const auto& p : k.in.sources) srcs.push_back(ColumnSource::from_poly_variant(p));
  const B256 r = random_b256(g);
  std::vector<B256> pending;
  if (bound == 1) {
    for (auto& s : srcs) s.fold({r, 2, std::span<const B256>{}, false}, false);
    pending = {B256::one() + r, r};
  }
  const auto& eq = *srcs[*k.in.eq_source].get_if<ColumnSource::Eq>();
  std::vector<B256> points = {interpolation_point(2), interpolation_point(3)};
  if (bound == 1) points.insert(points.begin(), interpolation_point(1));
  std::vector<B256> out(4);
  const uint64_t pairs = 512 >> bound;
  for (auto _ : state) {
    PackedRoundArgs a;
    a.bound = bound;
    a.sources = srcs.data();
    a.source_count = srcs.size();
    a.eq_scale = eq.scale;
    a.eq_point = eq.point;
    a.pending_eq = pending;
    a.pair_count = pairs;
    a.points = points;
    a.threads = 1;
    a.output = out;
    k.kernel->evaluate_packed(a);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * pairs);
}
BENCHMARK(BM_KeccakPackedRound)->Arg(0)->Arg(1);

}  // namespace
}  // namespace morvat
