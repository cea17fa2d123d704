// The Modexp chiplet's zerocheck with its inline kernel against the generic
// path over the same lowered constraints, on the witness of a real 2048-bit
// base^65537 mod N, and the kernel's root sum at each kernel level against
// the generic evaluation of the same roots on the arena.
//
// BM_ModexpRounds/<threads>/<kernel>: every round of the table's zerocheck
// (round polynomial and bind); threads 0 is the full pool; kernel 1 with the
// inline kernel, 0 generic. Items are modular exponentiations.
// BM_ModexpRootSum/<level>/<b128>: one modexp_root_sum (one point of two row
// pairs); level 0 portable, 2 AVX2; b128 1 for cells in B128 (a first round).
// BM_IntArithRounds: the integer arithmetic chiplet's zerocheck likewise.
// BM_ModexpArenaRoots: the same 3,684 roots for one row pair through
// AstEvaluator. Items are row pairs.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "bench/support/bench_pool.h"
#include "bench/support/chiplet_lowering.h"
#include "chiplets/arith/arithmetic_chiplet.h"
#include "chiplets/arith/int_arith_kernel.h"
#include "chiplets/arith/modexp_chiplet.h"
#include "chiplets/arith/modexp_kernel.h"
#include "chiplets/arith/modexp_root_sum.h"
#include "field/dispatch.h"
#include "platform/thread_config.h"
#include "platform/worker_pool.h"
#include "program/ast_evaluator.h"
#include "program/lowering.h"
#include "program/table_column_sources.h"
#include "sumcheck/sumcheck_state.h"
#include "tests/support/int_arith_witness.h"
#include "tests/support/modexp_witness.h"

namespace morvat {
namespace {
using bench::lower;
using bench::pool_of;
using bench::random_b256;
using bench::threads_arg;

struct ModexpTable {
  ModexpChiplet chiplet = ModexpChiplet::create().value();
  test::ModexpWitness witness;
  std::vector<TraceColumn> columns;
  SumcheckInput input;

  ModexpTable() {
    std::mt19937_64 g(65537);
    test::Limbs2048 base{}, modulus{};
    for (size_t j = 0; j < 64; ++j) {
      modulus[j] = static_cast<uint32_t>(g());
      base[j] = static_cast<uint32_t>(g());
    }
    modulus[63] |= 0x80000000u;
    base[63] &= 0x7fffffffu;
    witness = test::modexp_witness(base, modulus);
    columns = witness.columns();
    const ChipletDef& def = chiplet.chiplet_circuit.definition;
    input = lower(def, columns, 10, g);
  }
  std::unique_ptr<InlineKernel> kernel() const {
    return modexp_kernel_factory(input.leaf_cache, input.root_scalars, input.root_bounds);
  }
};

const ModexpTable& table() {
  static const ModexpTable* t = new ModexpTable;
  return *t;
}

void BM_ModexpRounds(benchmark::State& state) {
  const ModexpTable& t = table();
  const size_t threads = threads_arg(state.range(0));
  const bool with_kernel = state.range(1) != 0;
  WorkerPool& pool = pool_of(threads);
  std::mt19937_64 g(5);
  std::vector<B256> challenges(t.input.num_vars);
  for (auto& c : challenges) c = random_b256(g);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<InlineKernel>> ks;
    if (with_kernel) ks.push_back(t.kernel());
    SumcheckState s = pool.install([&] { return SumcheckState::create(t.input, std::move(ks)); });
    state.ResumeTiming();
    pool.install([&] {
      B256 claim = B256::zero();
      for (uint64_t round = 0; round < t.input.num_vars; ++round) {
        const auto v = s.round_poly(claim);
        benchmark::DoNotOptimize(v.data());
        s.bind(challenges[round]);
      }
    });
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["terms"] = static_cast<double>(t.input.terms.size());
}
BENCHMARK(BM_ModexpRounds)->ArgsProduct({{1, 0}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();

// One step of the round evaluator (two row pairs, every point of the round)
// after `round` bound variables: the composition with the kernel in place of
// the Modexp roots, or the generic composition of the same roots. Items are
// row pairs.
void BM_ModexpStep(benchmark::State& state) {
  const ModexpTable& t = table();
  const uint64_t round = static_cast<uint64_t>(state.range(0));
  const bool with_kernel = state.range(1) != 0;
  std::vector<std::unique_ptr<InlineKernel>> ks;
  if (with_kernel) ks.push_back(t.kernel());
  SumcheckState s = pool_of(1).install([&] { return SumcheckState::create(t.input, std::move(ks)); });
  std::mt19937_64 g(6);
  for (uint64_t r = 0; r < round; ++r) s.bind(random_b256(g));
  std::vector<ColumnPair> lanes(s.sources().size());
  for (size_t i = 0; i < lanes.size(); ++i) {
    const B256Pair a = s.read_pair(i, 40), b = s.read_pair(i, 42);
    lanes[i] = {{a.first, b.first}, {a.second, b.second}};
  }
  std::vector<B256Pair> ext(lanes.size());
  std::vector<std::unique_ptr<InlineScratch>> scratch;
  for (const auto& k : s.kernels()) scratch.push_back(k->make_scratch());
  const unsigned first = round == 0 ? 2 : 1;
  for (auto _ : state) {
    B256Pair eq_acc[16] = {}, plain_acc[16] = {};
    s.accumulate_pair_lanes(lanes, ext, scratch, with_kernel, first, eq_acc, plain_acc);
    benchmark::DoNotOptimize(eq_acc);
  }
  state.SetItemsProcessed(state.iterations() * 2);
  state.counters["points"] = static_cast<double>(s.eq_point_count() - first);
}
BENCHMARK(BM_ModexpStep)->ArgsProduct({{0, 1}, {1, 0}});

// The integer arithmetic chiplet's zerocheck, with and without its kernel:
// BM_IntArithRounds/<log rows>/<bit width>/<kernel>, one thread, every row an
// operation. Items are operations.
void BM_IntArithRounds(benchmark::State& state) {
  const uint64_t nv = static_cast<uint64_t>(state.range(0)), w = static_cast<uint64_t>(state.range(1));
  const bool with_kernel = state.range(2) != 0;
  const uint64_t rows = uint64_t{1} << nv;
  std::mt19937_64 g(8);
  std::vector<test::IntOp> ops(rows);
  for (auto& op : ops) op = {g() % 6, g(), g()};
  const test::IntArithWitness t = test::int_arith_witness(w, ops, rows);
  const std::vector<TraceColumn> cols = t.columns();
  const ChipletDef def = ArithmeticChiplet::chiplet_def(IntArithmeticLayout::compute(w, rows, rows).value()).value();
  const SumcheckInput in = lower(def, cols, nv, g);
  std::vector<B256> challenges(nv);
  for (auto& c : challenges) c = random_b256(g);
  WorkerPool& pool = pool_of(1);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<InlineKernel>> ks;
    if (with_kernel) ks.push_back(int_arith_kernel_factory(w, in.leaf_cache, in.root_scalars, in.root_bounds));
    SumcheckState s = pool.install([&] { return SumcheckState::create(in, std::move(ks)); });
    state.ResumeTiming();
    pool.install([&] {
      B256 claim = B256::zero();
      for (uint64_t round = 0; round < nv; ++round) {
        const auto v = s.round_poly(claim);
        benchmark::DoNotOptimize(v.data());
        s.bind(challenges[round]);
      }
    });
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}
BENCHMARK(BM_IntArithRounds)->ArgsProduct({{14}, {32, 64}, {1, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();

struct RootPieces {
  std::unique_ptr<InlineKernel> kernel = table().kernel();
  std::vector<B256Pair> values;
  RootPieces() {
    std::mt19937_64 g(3);
    values.resize(kernel->columns().size());
    for (auto& v : values) v = {random_b256(g), random_b256(g)};
  }
};

void BM_ModexpRootSum(benchmark::State& state) {
  static RootPieces p;
  const KernelLevel level = state.range(0) == 0 ? KernelLevel::Portable : KernelLevel::Avx2;
  if (!kernel_level_supported(level)) {
    state.SkipWithError("level not supported here");
    return;
  }
  std::vector<B256Pair> values = p.values;
  if (state.range(1) != 0)
    for (auto& v : values) v.first.c1 = v.second.c1 = {};
  const KernelLevel saved = kernel_level();
  set_kernel_level(level);
  const auto& k = static_cast<const ModexpKernel&>(*p.kernel);
  for (auto _ : state) benchmark::DoNotOptimize(modexp_root_sum(k, values));
  set_kernel_level(saved);
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_ModexpRootSum)->ArgsProduct({{0, 2}, {0, 1}});

void BM_ModexpArenaRoots(benchmark::State& state) {
  const ModexpTable& t = table();
  const AstEvaluator ev = AstEvaluator::create(t.chiplet.chiplet_circuit.definition.constraint_ast).value();
  std::mt19937_64 g(4);
  std::vector<B256> cur(kModexpVirtualColumns), next(kModexpVirtualColumns), nodes(ev.num_nodes());
  for (auto& v : cur) v = random_b256(g);
  for (auto& v : next) v = random_b256(g);
  for (auto _ : state) {
    ev.evaluate_nodes({cur, next}, nodes);
    benchmark::DoNotOptimize(nodes.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModexpArenaRoots);

}  // namespace
}  // namespace morvat
