// The ring chiplets' zerocheck rounds with their inline kernels against the
// generic path over the same lowered constraints, on honest traces of the
// catalogue chiplets: PolyArith with K = 2 outputs and a copy (256 rows, two
// ML-KEM-sized base-case products) and the ML-DSA NTT chiplet's
// multiply-accumulate step with K = 4 (1,024 rows, four pointwise products).
// Items are polynomial products.
//
// BM_<Chiplet>Rounds/<rounds>/<threads>/<kernel>: rounds 0 = every round,
// 1 = round 0 only, 2 = round 1 only (after one bind), 3 = the rounds from 2
// on; threads 0 is the full pool; kernel 1 with the inline kernel, 0 generic.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "chiplets/ring/ntt_params.h"
#include "chiplets/ring/ring_kernels.h"
#include "platform/thread_config.h"
#include "platform/worker_pool.h"
#include "program/lowering.h"
#include "program/table_column_sources.h"
#include "sumcheck/sumcheck_state.h"
#include "tests/support/ring_witness.h"

namespace morvat {
namespace {

// Builds two constraint tables once from fixed seeds and times sumcheck rounds over them, with an
// inline kernel or without. The table builders make a definition and a trace, lower() turns both
// into a SumcheckInput, and run_rounds() creates a fresh SumcheckState from it per iteration,
// binds it untimed up to the first wanted round and times the rest. The last two benchmarks call
// the PolyArith kernel directly. Tables, pools and saved states are function-local statics that
// outlive a single run, and a kernel must be built with the parameters of its table.
size_t threads_arg(int64_t arg) { return arg > 0 ? static_cast<size_t>(arg) : available_cpu_count().value_or(1); }

WorkerPool& pool_of(size_t threads) {
  // Slot 0 holds the one-thread pool, slot 1 the pool for any other count. The count matters only
  // when a slot is first filled, so a process can use 1 and one other value: asking for 4 after 8
  // would return the 8-thread pool.
  static std::unique_ptr<WorkerPool> pools[2];
  std::unique_ptr<WorkerPool>& p = pools[threads == 1 ? 0 : 1];
  if (!p) {
    WorkerPool::Config config;
    config.num_threads = threads;
    config.thread_name = worker_thread_name;
    p = WorkerPool::create(config);
  }
  return *p;
}

// Braced initialisers are evaluated left to right, so the four draws land in fixed places and a
// seed gives the same element under any compiler.
B256 rnd(std::mt19937_64& g) { return B256{{g(), g()}, {g(), g()}}; }

std::vector<uint32_t> poly(std::mt19937_64& g, uint32_t q) {
  std::vector<uint32_t> p(256);
  for (auto& x : p) x = static_cast<uint32_t>(g() % q);
  return p;
}

struct RingTable {
  ChipletDef def;
  test::RingTrace trace;
  test::RingCells cells;
  SumcheckInput in;
  double products = 0;
};

// Needs def and trace to be set already; fills cells and in.
void lower(RingTable& t, std::mt19937_64& g) {
  t.cells = test::ring_cells(t.trace);
  const std::vector<PolyVariant> sources = table_column_sources(t.def, t.cells.columns).value();
  PolyVariant::Eq eq{B256::one(), {}};
  // One random coordinate per halving of the row count: 256 rows give 8, 1,024 rows give 10.
  for (uint64_t r = t.trace.rows; r > 1; r /= 2) eq.point.push_back(rnd(g));
  t.in = lower_constraints(t.def.constraint_ast, sources, eq, rnd(g)).value();
}

const RingTable& poly_arith_table() {
  static const RingTable t = [] {
    RingTable t;
    std::mt19937_64 g(1);
    // The arguments (2, true) must agree here, in the witness and in the kernel factory calls
    // below, as the trace and kernel have to fit this definition.
    t.def = poly_arith_def_factory(2, true).value();
    t.trace = test::poly_arith_witness(2, true, {poly(g, kMlKemQ), poly(g, kMlKemQ)}, poly(g, kMlKemQ));
    t.products = 2;
    lower(t, g);
    return t;
  }();
  return t;
}

const RingTable& ntt_mac_table() {
  static const RingTable t = [] {
    RingTable t;
    std::mt19937_64 g(2);
    // BM_NttMacRounds builds its kernel from the same catalogue entry; change both together.
    const NttParams& p = kNttCatalogParams[1];
    t.def = ntt_def_factory(p).value();
    std::vector<std::vector<uint32_t>> a;
    for (int o = 0; o < 4; ++o) a.push_back(poly(g, kMlDsaQ));
    t.trace = test::ntt_mac_witness(p, a, poly(g, kMlDsaQ));
    t.products = 4;
    lower(t, g);
    return t;
  }();
  return t;
}

template <class Factory>
void run_rounds(benchmark::State& state, const RingTable& t, Factory&& factory) {
  const int64_t which = state.range(0);
  const size_t threads = threads_arg(state.range(1));
  const bool kernel = state.range(2) != 0;
  WorkerPool& pool = pool_of(threads);
  const SumcheckInput& in = t.in;
  std::mt19937_64 g(5);
  std::vector<B256> challenges(in.num_vars);
  // Drawn once from a fixed seed, so runs with and without the kernel bind the same values.
  for (auto& c : challenges) c = rnd(g);
  // Rounds first .. end - 1 are timed. With num_vars = 8, a range argument of 3 gives first = 2
  // and end = 8, so rounds 2 to 7 are timed after two untimed binds.
  const uint64_t first = which == 2 ? 1 : which == 3 ? 2 : 0;
  const uint64_t end = which == 1 ? 1 : which == 2 ? 2 : in.num_vars;
  for (auto _ : state) {
    // Binding changes the state, so each iteration needs a new one; its creation and the leading
    // binds stay off the clock.
    state.PauseTiming();
    std::vector<std::unique_ptr<InlineKernel>> ks;
    // An empty list leaves the state on the generic path.
    if (kernel) ks.push_back(factory(in));
    SumcheckState s = pool.install([&] { return SumcheckState::create(in, std::move(ks)); });
    pool.install([&] {
      for (uint64_t round = 0; round < first; ++round) s.bind(challenges[round]);
    });
    state.ResumeTiming();
    pool.install([&] {
      // The claim stays zero instead of following the round polynomials, so the values are not
      // those of a real proof; they serve timing alone. The bind after each polynomial is timed
      // too.
      B256 claim = B256::zero();
      for (uint64_t round = first; round < end; ++round) {
        const auto v = s.round_poly(claim);
        benchmark::DoNotOptimize(v.data());
        s.bind(challenges[round]);
      }
    });
  }
  // An iteration counts as the table's full number of products even when it runs one round, so
  // rates compare between kernels for the same range, not between ranges.
  state.SetItemsProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * t.products));
  state.counters["threads"] = static_cast<double>(threads);
}

void BM_PolyArithRounds(benchmark::State& state) {
  run_rounds(state, poly_arith_table(), [](const SumcheckInput& i) {
    return poly_arith_kernel_factory(2, true, i.leaf_cache, i.root_scalars, i.root_bounds);
  });
}
BENCHMARK(BM_PolyArithRounds)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 0}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

void BM_NttMacRounds(benchmark::State& state) {
  run_rounds(state, ntt_mac_table(), [](const SumcheckInput& i) {
    return ntt_kernel_factory(kNttCatalogParams[1], i.leaf_cache, i.root_scalars, i.root_bounds);
  });
}
BENCHMARK(BM_NttMacRounds)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 0}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

}  // namespace
}  // namespace morvat

namespace morvat {
namespace {

// The PolyArith kernel alone: one lane-pair call (two row pairs at points 1
// .. 3) and one packed round over the table (all 128 or 64 pairs, three
// points), single thread. Items are row pairs.
struct PolyArithPieces {
  std::unique_ptr<InlineKernel> kernel;
  // Optional because the states are created in the constructor body; round1 has one variable
  // bound, so it has half the rows of round0.
  std::optional<SumcheckState> round0, round1;
  std::vector<ColumnPair> pairs;

  PolyArithPieces() {
    const RingTable& t = poly_arith_table();
    kernel = poly_arith_kernel_factory(2, true, t.in.leaf_cache, t.in.root_scalars, t.in.root_bounds);
    round0.emplace(SumcheckState::create(t.in, {}));
    round1.emplace(SumcheckState::create(t.in, {}));
    std::mt19937_64 g(3);
    round1->bind(rnd(g));
    pairs.resize(t.in.sources.size());
    // One random pair per source stands in for table rows, since evaluate is only timed.
    for (auto& p : pairs) p = {{rnd(g), rnd(g)}, {rnd(g), rnd(g)}};
  }
};

PolyArithPieces& pieces() {
  static PolyArithPieces p;
  return p;
}

void BM_PolyArithEvaluate(benchmark::State& state) {
  PolyArithPieces& k = pieces();
  std::vector<B256Pair> points(4);
  for (size_t i = 0; i < 4; ++i) points[i] = {interpolation_point(i), interpolation_point(i)};
  // Scratch and output are allocated once, outside the timed loop.
  auto scratch = k.kernel->make_scratch();
  std::vector<B256Pair> out(16);
  for (auto _ : state) {
    k.kernel->evaluate(k.pairs, points, 4, out, 1, *scratch);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_PolyArithEvaluate);

void BM_PolyArithPackedRound(benchmark::State& state) {
  PolyArithPieces& k = pieces();
  const uint64_t bound = static_cast<uint64_t>(state.range(0));
  // The state must match a.bound: 0 takes the unbound state, 1 the state after one bind.
  const SumcheckState& s = bound == 0 ? *k.round0 : *k.round1;
  // Requires the state to have an eq source, as both dereferences are unchecked; its scale and
  // point are handed to the kernel as separate arguments.
  const auto& eq = *s.sources()[*s.eq_source()].get_if<ColumnSource::Eq>();
  const std::vector<B256> points = {interpolation_point(2), interpolation_point(3), interpolation_point(4)};
  std::vector<B256> out(5);
  const uint64_t pairs = s.rows() / 2;
  for (auto _ : state) {
    PackedRoundArgs a;
    a.bound = bound;
    a.sources = s.sources().data();
    a.source_count = s.sources().size();
    a.eq_scale = eq.scale;
    a.eq_point = eq.point;
    a.pending_eq = s.pending_eq();
    a.pair_count = pairs;
    a.points = points;
    a.threads = 1;
    a.output = out;
    pool_of(1).install([&] { k.kernel->evaluate_packed(a); });
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pairs));
}
BENCHMARK(BM_PolyArithPackedRound)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace morvat
