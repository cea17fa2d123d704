// The LogUp helper column of one Permutation bus over 2^22 rows, against its
// floor: 2^22 batch inversions at the rate of b256_inverse_batch (the same
// routine as BM_B256InverseBatch), measured here in the same run.
//
// Arg 0: threads (1, or 0 for one per CPU).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "bench/support/bench_pool.h"
#include "bus/logup_values.h"
#include "field/inverse.h"
#include "platform/parallel.h"
#include "platform/worker_pool.h"

namespace morvat {
namespace {
using bench::pool_of;
using bench::threads_arg;

constexpr uint64_t kRows = uint64_t{1} << 22;

template <class T>
std::vector<T> random_cells(uint64_t n, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<T> v(n);
  for (auto& x : v)
    if constexpr (sizeof(T) == 16)
      x = {g(), g()};
    else
      x = static_cast<T>(g());
  return v;
}

// The floor: the batch inversion of 2^22 values, 4096 at a time on every worker.
void BM_B256InverseBatchFloor(benchmark::State& state) {
  WorkerPool& pool = pool_of(threads_arg(state.range(0)));
  std::vector<B256> base(kRows);
  std::mt19937_64 g(9);
  for (auto& x : base) x = {{g(), g()}, {g(), g()}};
  std::vector<B256> work(kRows);
  for (auto _ : state) {
    pool.install([&] {
      par::for_each_chunk(kRows, kLogUpChunk, [&](size_t b, size_t e) {
        std::copy(base.begin() + b, base.begin() + e, work.begin() + b);
        b256_inverse_batch(std::span(work).subspan(b, e - b));
      });
    });
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
  state.counters["threads"] = static_cast<double>(pool.num_threads());
}

// One Permutation endpoint over 2^22 rows: key (B32 column, B64 column, B128
// column, 3-byte row-index clock) and the tag, a Bit selector; the helper
// column is written out whole, as helper_slot_values gives it.
// Arg 1: 0 one endpoint, 1 two such endpoints paired into one helper column
// (the second reading the columns in another order).
void BM_LogUpHelperColumn(benchmark::State& state) {
  WorkerPool& pool = pool_of(threads_arg(state.range(0)));
  const bool paired = state.range(1) != 0;
  const auto c32 = random_cells<uint32_t>(kRows, 1);
  const auto c64 = random_cells<uint64_t>(kRows, 2);
  const auto c128 = random_cells<B128>(kRows, 3);
  auto sel = random_cells<uint8_t>(kRows, 4);
  for (auto& b : sel) b &= 1;
  const std::vector<PolyVariant> columns = {PolyVariant::column(ColumnType::B32, c32.data(), kRows),
                                            PolyVariant::column(ColumnType::B64, c64.data(), kRows),
                                            PolyVariant::column(ColumnType::B128, c128.data(), kRows),
                                            PolyVariant::column(ColumnType::Bit, sel.data(), kRows)};
  PermutationCheck ep;
  ep.bus_id = "bench";
  ep.spec.sources = {BusSource{SourceKind{SourceKind::Column{0}}, ""}, BusSource{SourceKind{SourceKind::Column{1}}, ""},
                     BusSource{SourceKind{SourceKind::Column{2}}, ""},
                     BusSource{SourceKind{SourceKind::RowIndexLeBytes{3}}, ""}};
  ep.spec.selector = 3;
  std::vector<PermutationCheck> eps = {ep};
  if (paired) {
    std::reverse(ep.spec.sources.begin(), ep.spec.sources.end());
    eps.push_back(ep);
  }
  std::mt19937_64 g(5);
  const LogUpTableContext ctx{{{g(), g()}, {g(), g()}}, {{g(), g()}, {g(), g()}}, columns, {}};
  const HelperSlot slot = pair_bus_helpers(eps, 4).at(0);
  std::vector<B256> h(kRows);
  for (auto _ : state) {
    Result<B256> claim = pool.install([&] { return helper_slot_values(slot, ctx, eps, {}, h); });
    if (!claim.ok()) state.SkipWithError("zero denominator");
    benchmark::DoNotOptimize(h.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
  state.counters["threads"] = static_cast<double>(pool.num_threads());
}

BENCHMARK(BM_B256InverseBatchFloor)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogUpHelperColumn)
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace morvat
