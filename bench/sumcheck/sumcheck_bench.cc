// Sumcheck kernels beside their floors, single thread and full pool:
// - one bind of a B256 source of 2^22 rows (2^21 products with the challenge)
//   against 2^21 batch products of the field (the BM_B256Mul kernel);
// - the materialisation of a packed-bit group of 64 one-bit members over a
//   column of 2^22 B64 cells at the default window (6, so 2^7 cells behind
//   every output row) against a memory copy of the bytes it reads and writes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/support/bench_pool.h"
#include "field/mul_batch.h"
#include "platform/thread_config.h"
#include "platform/parallel.h"
#include "platform/worker_pool.h"
#include "sumcheck/column_source.h"
#include "sumcheck/packed_bit_kernel.h"

namespace morvat {
namespace {
using bench::pool_of;
using bench::threads_arg;

std::vector<B256> random_elements(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<B256> v(n);
  for (auto& x : v) x = {{rng(), rng()}, {rng(), rng()}};
  return v;
}

// The field's batch product at the size the field benchmark uses (L1-resident
// operands): the floor of a bind, 2^21 of these per bind of 2^22 rows.
void BM_B256MulBatchFloor(benchmark::State& state) {
  constexpr size_t kBatch = 4096;
  auto a = random_elements(kBatch, 1), b = random_elements(kBatch, 2);
  std::vector<B256> out(kBatch);
  for (auto _ : state) {
    mul_b256_batch(a.data(), b.data(), out.data(), kBatch);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_B256MulBatchFloor);

// Args: log rows, threads (0 = all). Items: the products of the bind (rows / 2).
void BM_BindB256(benchmark::State& state) {
  const uint64_t rows = uint64_t{1} << state.range(0);
  const size_t threads = threads_arg(state.range(1));
  const std::vector<B256> values = random_elements(rows, 3);
  const B256 r = random_elements(1, 4)[0];
  WorkerPool& pool = pool_of(threads);
  ColumnSource src = ColumnSource::ExtOwned{WipingVector<B256>(values.begin(), values.end())};
  for (auto _ : state) {
    state.PauseTiming();
    // The same buffer refilled: no allocation or page fault in the timed part.
    auto& v = src.get_if<ColumnSource::ExtOwned>()->values;
    v.resize(rows);
    std::memcpy(v.data(), values.data(), rows * sizeof(B256));
    state.ResumeTiming();
    pool.install([&] { src.fold(FoldContext{r, 2, {}, threads > 1}, false); });
    benchmark::DoNotOptimize(src.get_if<ColumnSource::ExtOwned>()->values.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows / 2));
  state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_BindB256)->Args({22, 1})->Args({22, 0})->Args({18, 1})->Args({14, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// Args: log rows, threads. Bytes: the column read plus the 64 outputs written.
void BM_MaterialiseBitGroup64(benchmark::State& state) {
  const uint64_t rows = uint64_t{1} << state.range(0);
  const size_t threads = threads_arg(state.range(1));
  constexpr uint64_t kWindowEntries = 128;  // 2^(w + 1), w = 6
  std::mt19937_64 rng(5);
  std::vector<uint64_t> cells(rows);
  for (auto& c : cells) c = rng();
  const std::vector<B256> ext = random_elements(kWindowEntries, 6);
  std::vector<uint8_t> bits(64);
  for (unsigned b = 0; b < 64; ++b) bits[b] = static_cast<uint8_t>(b);
  const uint64_t out_rows = rows / kWindowEntries;
  std::vector<std::vector<B256>> outs(64, std::vector<B256>(out_rows));
  std::vector<std::span<B256>> views(outs.begin(), outs.end());
  const PackedBitJob job{3, {ColumnType::B64, cells.data(), rows}, 0, rows - 1};
  WorkerPool& pool = pool_of(threads);
  for (auto _ : state) {
    pool.install([&] { materialise_packed_bits(job, bits, ext, views, threads > 1); });
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(rows * 8 + 64 * out_rows * 32));
  state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_MaterialiseBitGroup64)->Args({22, 1})->Args({22, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

// Args: MiB copied, threads. Bytes: read plus written, in 1 MiB pieces.
void BM_CopyFloor(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  const size_t threads = threads_arg(state.range(1));
  std::vector<char> src(bytes, 1), dst(bytes, 2);
  WorkerPool& pool = pool_of(threads);
  for (auto _ : state) {
    pool.install([&] {
      par::for_each_chunk(bytes, size_t{1} << 20,
                          [&](size_t b, size_t e) { std::memcpy(dst.data() + b, src.data() + b, e - b); });
    });
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * bytes));
  state.counters["threads"] = static_cast<double>(threads);
}
// 48 MiB each way: the 96 MiB the group materialisation moves.
BENCHMARK(BM_CopyFloor)->Args({48, 1})->Args({48, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace morvat

#include <sys/resource.h>

#include "program/transcript.h"
#include "table/prove_sumcheck.h"

namespace morvat {
namespace {

// The benchmark composition: root a b c + d over four B128 columns, lowered
// with its Eq factor: (1, [a, b, c, eq]) + (1, [d, eq]).
struct ZerocheckTable {
  std::vector<B128> columns[4];
  SumcheckInput input;

  explicit ZerocheckTable(uint64_t n) {
    const uint64_t rows = uint64_t{1} << n;
    std::mt19937_64 rng(n);
    input.num_vars = n;
    input.eq_source = 0;
    input.sources.push_back(PolyVariant::eq(B256::one(), random_elements(n, 9)));
    for (auto& c : columns) {
      c.resize(rows);
      for (auto& x : c) x = {rng(), rng()};
      input.sources.push_back(PolyVariant::column(ColumnType::B128, c.data(), rows));
    }
    input.terms = {{B256::one(), {1, 2, 3, 0}}, {B256::one(), {4, 0}}};
  }
};

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Args: log rows, threads. Items: the row pairs of the first round.
void BM_ZerocheckFirstRound(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const size_t threads = threads_arg(state.range(1));
  ZerocheckTable table(n);
  WorkerPool& pool = pool_of(threads);
  pool.install([&] {
    const SumcheckState s = SumcheckState::create(table.input, {});
    for (auto _ : state) benchmark::DoNotOptimize(s.round_poly(B256::zero()));
  });
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(uint64_t{1} << (n - 1)));
  state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_ZerocheckFirstRound)
    ->Args({20, 1})
    ->Args({20, 0})
    ->Args({22, 1})
    ->Args({22, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Args: log rows, threads. The whole zerocheck through the round loop, every
// round to the final value. Items: the row pairs of the first round.
void BM_Zerocheck(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const size_t threads = threads_arg(state.range(1));
  ZerocheckTable table(n);
  WorkerPool& pool = pool_of(threads);
  static const uint8_t label[] = {'b'};
  for (auto _ : state) {
    pool.install([&] {
      Transcript t = Transcript::create(label);
      auto res = prove_sumcheck(table.input, t, {}, nullptr, nullptr, B256::zero(), {});
      benchmark::DoNotOptimize(res);
    });
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(uint64_t{1} << (n - 1)));
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["peak_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_Zerocheck)->Args({20, 1})->Args({20, 0})->Args({22, 1})->Args({22, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace morvat
