// The evaluation batch over the benchmark's columns committed in one pool
// polynomial of 2^27 cells (16 B128 slots, and the B64 column claimed as its
// 64 bits in one slot), on one thread and on the whole pool. Items are rows.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "bench/eval/bench_columns.h"
#include "commit/mask_stream.h"
#include "skip/eq_tables.h"
#include "table/internal/eval_batch_core.h"
#include "table/internal/eval_eq.h"

namespace morvat {
namespace {

B256 random_b256(std::mt19937_64& g) { return {{g(), g()}, {g(), g()}}; }

// The batch: one table of 2^22 rows whose polynomial holds the 16 B128
// columns and the B64 column (claimed as its 64 bits) in 32 slots.
struct BatchInstance {
  EvalPoolView pool;
  std::vector<std::unique_ptr<MaskStream>> owned;
  std::vector<const MaskStream*> streams;
  std::vector<B256> skip, values;
  std::vector<EvalClaimRecord> claims;
  std::vector<EvalCoefficients> coefficients;
};

const BatchInstance& batch() {
  static const BatchInstance b = [] {
    const BenchColumns& c = bench_columns();
    BatchInstance b;
    b.pool.polys.push_back({kLogRows + 5, kLogRows, 0, kFieldB128});
    b.pool.rounds = kLogRows + 5;
    b.pool.second_rounds = 2;
    b.pool.block_challenges = 5;
    b.pool.narrow = true;
    EvalTable t;
    t.row_vars = kLogRows;
    std::vector<StreamColumn> cols;
    for (size_t i = 0; i < kB128Columns; ++i) {
      t.columns.push_back({0, ColumnType::B128, {i}, true, 0, i});
      t.claim_slots.push_back({0, 0});
      cols.push_back(StreamColumn::slice(c.b128[i]));
    }
    EvalColumn bits{0, ColumnType::Bit, {}, true, 0, kB128Columns};
    for (size_t j = 0; j < kBits; ++j) {
      bits.positions.push_back(kB128Columns + j);
      t.claim_slots.push_back({0, 0});
    }
    t.columns.push_back(bits);
    cols.push_back(StreamColumn::column({column_type_code(ColumnType::B64),
                                         reinterpret_cast<const uint8_t*>(c.b64.data()), kRows}));
    b.pool.tables.push_back(t);
    uint8_t seed[32] = {};
    b.owned.push_back(std::make_unique<MaskStream>(
        MaskStream::create(kFieldB128, kLogRows, 5, std::span<const uint8_t, 32>(seed, 32), std::move(cols)).value()));
    b.streams.push_back(b.owned.back().get());
    std::mt19937_64 g(9);
    b.skip = {B256::one()};
    b.values.resize(kB128Columns + kBits);
    for (auto& v : b.values) v = random_b256(g);
    b.claims.push_back({b.skip, c.rest, b.values});
    EvalCoefficients coef;
    coef.next_row = random_b256(g);
    for (size_t i = 0; i <= kB128Columns; ++i) coef.columns.push_back(random_b256(g));
    b.coefficients.push_back(coef);
    return b;
  }();
  return b;
}

void BM_EvalBatch(benchmark::State& state) {
  WorkerPool& pool = pool_of(state.range(0));
  const BatchInstance& b = batch();
  const detail::ClaimCoefficientSource source = [&](const B256&, std::span<const B256>) {
    return Result<std::vector<EvalCoefficients>>(b.coefficients);
  };
  for (auto _ : state) {
    const uint8_t label[] = {'b'};
    Transcript t = Transcript::create(label);
    Result<EvalBatchOutput> out = pool.install(
        [&] { return detail::run_eval_batch(b.pool, b.claims, b.streams, t, nullptr, nullptr, source); });
    if (!out.ok()) state.SkipWithError("batch failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_EvalBatch)->Arg(0)->Arg(1)->ArgName("pool")->Unit(benchmark::kMillisecond)->UseRealTime();

// The eq table of a lane switch's row challenges (2^18 entries at the Keccak
// chiplet's 2^13 permutations) against the skip's expansion it falls back
// to. BM_EvalEqTable/<coordinates>/<pool>/<skip's expansion>.
void BM_EvalEqTable(benchmark::State& state) {
  WorkerPool& pool = pool_of(state.range(1));
  std::mt19937_64 g(7);
  std::vector<B256> point(static_cast<size_t>(state.range(0)));
  for (B256& c : point) c = random_b256(g);
  const bool peer = state.range(2) != 0;
  for (auto _ : state) {
    std::vector<B256> t = pool.install([&] { return peer ? eq_table_expand(point) : detail::eval_eq_table(point); });
    benchmark::DoNotOptimize(t.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) << state.range(0));
}
BENCHMARK(BM_EvalEqTable)
    ->ArgsProduct({{18, 20}, {0, 1}, {0, 1}})
    ->ArgNames({"vars", "pool", "peer"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace morvat
