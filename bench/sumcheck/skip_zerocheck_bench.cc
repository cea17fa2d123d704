// The univariate skip against the rounds it replaces, on the round-loop
// benchmark's composition (root a b c + d over four B128 columns with its Eq
// factor), single thread and full pool:
// - BM_SkipRound: the skipped zerocheck alone (the skip polynomial of the
//   plan choose_skip picks) against BM_FirstRoundsUnskipped, the first k
//   ordinary rounds (round polynomial and bind) of the same zerocheck;
// - BM_SkippedZerocheck: the whole zerocheck through the round loop with the
//   skip, to compare with BM_Zerocheck (without it).
// Args: log rows, threads (0: the machine's), whether the composition
// carries the root group its lowering gives (one root, d = a b c so that it
// holds: then the constraint is of degree 3 below the plan's 4 and is
// evaluated on two cosets, the third filled in by interpolation), and the
// columns' type (0: B128 as the round-loop benchmark has them; 1: Bit
// columns, d = a b c, whose skip runs in B16 lanes over a B8 domain). Items:
// the table's rows.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "bench/support/bench_pool.h"
#include "platform/thread_config.h"
#include "platform/worker_pool.h"
#include "program/transcript.h"
#include "skip/skip_plan.h"
#include "skip/skip_zerocheck.h"
#include "sumcheck/sumcheck_state.h"
#include "table/prove_sumcheck.h"

namespace morvat {
namespace {
using bench::pool_of;
using bench::threads_arg;

struct SkipBenchTable {
  std::vector<B128> columns[4];
  std::vector<uint8_t> bits[4];
  SumcheckInput input;
  SkipPlan plan;

  SkipBenchTable(uint64_t n, bool lowered, bool bit_columns = false) {
    const uint64_t rows = uint64_t{1} << n;
    std::mt19937_64 rng(n);
    input.num_vars = n;
    input.eq_source = 0;
    std::vector<B256> point(n);
    for (auto& p : point) p = {{rng(), rng()}, {rng(), rng()}};
    input.sources.push_back(PolyVariant::eq(B256::one(), point));
    for (int i = 0; i < 4; ++i) {
      if (bit_columns) {
        bits[i].resize(rows);
        for (auto& x : bits[i]) x = static_cast<uint8_t>(rng() & 1);
        if (i == 3)
          for (uint64_t r = 0; r < rows; ++r) bits[3][r] = bits[0][r] & bits[1][r] & bits[2][r];
        input.sources.push_back(PolyVariant::column(ColumnType::Bit, bits[i].data(), rows));
        continue;
      }
      columns[i].resize(rows);
      for (auto& x : columns[i]) x = {rng(), rng()};
      input.sources.push_back(PolyVariant::column(ColumnType::B128, columns[i].data(), rows));
    }
    input.terms = {{B256::one(), {1, 2, 3, 0}}, {B256::one(), {4, 0}}};
    if (lowered) {
      input.root_groups = {{B256::one(), 0, 2}};
      if (!bit_columns)
        for (uint64_t r = 0; r < rows; ++r) columns[3][r] = columns[0][r] * columns[1][r] * columns[2][r];
    }
    TableProofShape shape;
    shape.num_vars = n;
    shape.degree = 4;             // a b c eq
    shape.force_b16_lanes = !bit_columns;  // B128 cells
    plan = choose_skip(shape);
  }
};

const uint8_t kLabel[] = {'s'};

void BM_SkipRound(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const size_t threads = threads_arg(state.range(1));
  SkipBenchTable table(n, state.range(2) != 0, state.range(3) != 0);
  pool_of(threads).install([&] {
    for (auto _ : state) benchmark::DoNotOptimize(skip_zerocheck(table.input, table.plan, threads, {}, nullptr));
  });
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(uint64_t{1} << n));
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["k"] = static_cast<double>(table.plan.k);
}
BENCHMARK(BM_SkipRound)->Args({20, 1, 0, 0})->Args({20, 0, 0, 0})->Args({20, 1, 1, 0})->Args({20, 0, 1, 0})->Args({20, 1, 1, 1})->Args({20, 0, 1, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstRoundsUnskipped(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const size_t threads = threads_arg(state.range(1));
  SkipBenchTable table(n, state.range(2) != 0, state.range(3) != 0);
  pool_of(threads).install([&] {
    for (auto _ : state) {
      SumcheckState s = SumcheckState::create(table.input, {});
      Transcript t = Transcript::create(kLabel);
      for (uint64_t i = 0; i < table.plan.k; ++i) {
        const std::vector<B256> values = s.round_poly(B256::zero());
        t.absorb_elements("round_poly", values);
        s.bind(t.squeeze_challenge("challenge_r"));
      }
      benchmark::DoNotOptimize(s);
    }
  });
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(uint64_t{1} << n));
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["k"] = static_cast<double>(table.plan.k);
}
BENCHMARK(BM_FirstRoundsUnskipped)->Args({20, 1, 0, 0})->Args({20, 0, 0, 0})->Args({20, 1, 1, 0})->Args({20, 0, 1, 0})->Args({20, 1, 1, 1})->Args({20, 0, 1, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SkippedZerocheck(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const size_t threads = threads_arg(state.range(1));
  SkipBenchTable table(n, state.range(2) != 0, state.range(3) != 0);
  for (auto _ : state) {
    pool_of(threads).install([&] {
      Transcript t = Transcript::create(kLabel);
      benchmark::DoNotOptimize(prove_sumcheck(table.input, t, {}, nullptr, nullptr, B256::zero(), table.plan));
    });
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(uint64_t{1} << n));
  state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_SkippedZerocheck)->Args({20, 1, 0, 0})->Args({20, 0, 0, 0})->Args({20, 1, 1, 0})->Args({20, 0, 1, 0})->Args({20, 1, 1, 1})->Args({20, 0, 1, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace morvat
