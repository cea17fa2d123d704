/*
 * Builds a random table that satisfies its constraints by construction, then times the full proof
 * and, separately, the evaluation of its claim sources. Both benchmarks take the table from
 * bench_of, which holds one size at a time, and run on pools kept for the process, so neither
 * building the table nor starting the workers is timed.
 */
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "field/subfield_embedding.h"
#include "platform/thread_config.h"
#include "platform/worker_pool.h"
#include "prover/prove_table.h"
#include "table/evaluate_sources.h"
#include "table/split_eq_weights.h"
#include "tests/support/table_setup.h"
#include "tests/support/test_program.h"

// prove_table of one main table of 2^n rows with 32 B128 columns x_i and 64
// bit columns b_j under constraints of degree 2 and 3, all holding:
//   b_j b_j + b_j = 0                      (64 of degree 2)
//   x_2i b_2i b_2i+1 + x_2i+1 = 0          (16 of degree 3)
// Without zero knowledge and without buses. Beside it, the claim stage's
// source evaluation over the same columns at a random point, so that the
// rounds' share is the rest.

namespace morvat {
namespace {

size_t threads_arg(int64_t arg) { return arg > 0 ? static_cast<size_t>(arg) : available_cpu_count().value_or(1); }

// Slot 0 holds the one-worker pool and slot 1 the pool for other counts, whose size is fixed by
// the first such request. On a machine with one CPU an argument of 0 resolves to 1 and shares slot
// 0.
WorkerPool& pool_of(size_t threads) {
  static std::unique_ptr<WorkerPool> pools[2];
  std::unique_ptr<WorkerPool>& p = pools[threads == 1 ? 0 : 1];
  if (!p) {
    WorkerPool::Config config;
    config.num_threads = threads;
    p = WorkerPool::create(config);
  }
  return *p;
}

test::TestProgram bench_program(uint64_t n) {
  const uint64_t rows = uint64_t{1} << n;
  std::mt19937_64 g(n);
  std::vector<ColumnType> types(32, ColumnType::B128);
  types.insert(types.end(), 64, ColumnType::Bit);
  std::vector<std::vector<uint8_t>> cells(96);
  // A B128 cell takes 16 bytes and a bit cell one whole byte.
  for (size_t c = 0; c < 96; ++c) cells[c].resize(rows * (c < 32 ? 16 : 1));
  for (uint64_t r = 0; r < rows; ++r) {
    uint8_t bits[64];
    for (auto& b : bits) b = static_cast<uint8_t>(g() & 1);
    for (size_t j = 0; j < 64; ++j) cells[32 + j][r] = bits[j];
    for (size_t i = 0; i < 16; ++i) {
      const B128 x{g(), g()};
      // Addition is xor, so x b b' + y vanishes when y = x with both bits set (x + x = 0) and when
      // y = 0 otherwise. Only bit columns 0 to 31 act as selectors here; 32 to 63 appear in the
      // bit constraint alone.
      const B128 y = bits[2 * i] && bits[2 * i + 1] ? x : B128{};
      std::memcpy(&cells[2 * i][r * 16], &x.lo, 8);
      std::memcpy(&cells[2 * i][r * 16 + 8], &x.hi, 8);
      std::memcpy(&cells[2 * i + 1][r * 16], &y.lo, 8);
      std::memcpy(&cells[2 * i + 1][r * 16 + 8], &y.hi, 8);
    }
  }
  Program p;
  p.name = "table_bench";
  p.column_layout = types;
  p.virtual_column_layout = types;
  p.num_columns = types.size();
  ConstraintAst& a = p.constraint_ast;
  for (uint64_t j = 0; j < 64; ++j) {
    // The interned node is used three times, as both factors and as the addend; for a bit of 1 the
    // root is 1 + 1 = 0.
    const uint32_t b = a.intern_cell(32 + j, false);
    a.add_root(a.push(AstNode::add(a.push(AstNode::mul(b, b)), b)), "bit");
  }
  for (uint64_t i = 0; i < 16; ++i) {
    const uint32_t prod = a.push(AstNode::mul(a.push(AstNode::mul(a.intern_cell(2 * i, false),
                                                                   a.intern_cell(32 + 2 * i, false))),
                                              a.intern_cell(32 + 2 * i + 1, false)));
    a.add_root(a.push(AstNode::add(prod, a.intern_cell(2 * i + 1, false))), "select");
  }
  test::TestProgram tp{std::move(p), {}, test::owned_trace(n, types, cells), {}, n};
  return tp;
}

struct Bench {
  test::TestProgram program;
  test::TableSetup setup;
};

// The reference stays valid until a call with another n, which destroys the table it points to.
Bench& bench_of(uint64_t n) {
  static std::unique_ptr<Bench> b;
  if (!b || b->program.main_vars != n) {
    // The old table is freed before the next is built, so the two never add up in the peak memory
    // figure.
    b.reset();
    b = std::make_unique<Bench>(Bench{bench_program(n), {}});
    // The setup is filled only once the program sits at its final heap address.
    test::build_table_setup(b->setup, b->program, false);
  }
  return *b;
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux gives ru_maxrss in KiB. It is the high-water mark of the process, so a small run after a
  // large one still reports the large one's peak.
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Args: log2 rows, threads (0: every core).
void BM_ProveTable(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const size_t threads = threads_arg(state.range(1));
  Bench& b = bench_of(n);
  test::TableSetup& s = b.setup;
  const size_t t = s.main_index();
  for (auto _ : state) {
    // Proving advances the transcript, so each iteration works on a fresh copy and repeats the
    // same proof; the copy is inside the timed part.
    Transcript tr = s.transcript;
    Result<TableProverResult> r = pool_of(threads).install([&] {
      return prove_table(s.input(t), tr, 0, s.virtual_sources[t], s.claim_sources[t], s.helpers[t], s.bus,
                         ChipletCatalog::builtin(), nullptr, nullptr);
    });
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// The claim stage's evaluation of every claim source at a point of the
// table's size.
void BM_ClaimSourceEvaluation(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const size_t threads = threads_arg(state.range(1));
  Bench& b = bench_of(n);
  test::TableSetup& s = b.setup;
  const size_t t = s.main_index();
  std::mt19937_64 g(7);
  SkipWeights point;
  // A single block weight of one means no variable is skipped, so all n coordinates go to rest.
  point.block_weights = {B256::one()};
  point.weight_sum = B256::one();
  for (uint64_t i = 0; i < n; ++i) point.rest.push_back({{g(), g()}, {g(), g()}});
  const SplitEqWeights w = split_eq_weights(point).value();
  // One flag per claim source, set where the plan has a next-row slot for it; sources past the end
  // of the slot list keep 0.
  std::vector<uint8_t> bytes(s.claim_sources[t].size(), 0);
  for (size_t i = 0; i < bytes.size() && i < s.pool.tables[t].plan.next_row_slots.size(); ++i)
    bytes[i] = static_cast<uint8_t>(s.pool.tables[t].plan.next_row_slots[i].present);
  for (auto _ : state) {
    auto r = pool_of(threads).install([&] { return evaluate_sources(s.claim_sources[t], bytes, w); });
    benchmark::DoNotOptimize(r);
  }
  state.counters["threads"] = static_cast<double>(threads);
}

// The work runs on pool threads, so wall time is measured rather than the caller's CPU time. The
// proof is held to two iterations.
BENCHMARK(BM_ProveTable)->Args({16, 1})->Args({16, 0})->Args({20, 1})->Args({20, 0})->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(2);
BENCHMARK(BM_ClaimSourceEvaluation)->Args({20, 1})->Args({20, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace morvat
