/*
 * Times the lane transforms at several sizes, thread counts and kernel levels, and sets them
 * beside two yardsticks: plain memory copies and a bare loop of carry-less multiplies. A benchmark
 * first builds its inputs from fixed seeds, along with the basis, twiddles and offsets it needs,
 * so that only the call under test sits in the timing loop. The larger runs enter a worker pool
 * through install, with pools cached by thread count and shared between benchmarks. The
 * single-layer runs call their kernel straight from the benchmark's thread. Item counts are chosen
 * so that related benchmarks can be compared by items per second.
 */
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "bench/support/level_scope.h"
#include "field/cantor_basis.h"
#include "field/dispatch.h"
#include "field/lane_ntt.h"
#include "field/lane_ntt_butterfly.h"
#include "field/lane_ntt_subspace.h"
#include "field/ligero_code.h"
#include "platform/result.h"
#include "platform/parallel.h"
#include "platform/cpu_features.h"
#include "platform/worker_pool.h"

// The Reed-Solomon row encoding, the lane NTTs over 2^22 lanes and the
// query-position transform, with the machine's memory bandwidth (large copies
// on one thread and on the whole pool) as the peer the lane NTT is judged by.
namespace morvat {
namespace {

using bench::LevelScope;

// A pool is started the first time its thread count is asked for and kept until the process ends,
// so later benchmarks reuse it and thread start-up stays out of the timing loops. The count is the
// index, so it must be below 1024. The table is filled without a lock, which needs calls from one
// thread at a time. The reference stays valid because each slot is filled once.
WorkerPool& lane_pool(size_t threads) {
  static std::vector<std::unique_ptr<WorkerPool>> pools(1024);
  if (!pools[threads]) pools[threads] = WorkerPool::create({threads, 16u << 20, {}});
  return *pools[threads];
}

// hardware_concurrency may return 0 when the count is unknown; the max turns that into one thread.
size_t all_threads() { return std::max<size_t>(1, std::thread::hardware_concurrency()); }
// On a machine with 8 hardware threads, 0 becomes 8 while 1 stays 1.
size_t threads_arg(int64_t arg) { return arg ? static_cast<size_t>(arg) : all_threads(); }

template <class F>
F random_lane(std::mt19937_64& g) {
  // The branch is chosen at compile time because the two-word initialiser only has to compile for
  // the 128-bit field. Braces evaluate left to right, so the two draws land in a fixed order and a
  // seed gives the same lanes each run. Narrower fields take one draw, cut down to the type of v.
  if constexpr (F::kBits == 128) {
    return F{g(), g()};
  } else {
    return F{static_cast<decltype(F{}.v)>(g())};
  }
}

template <class F>
std::vector<F> random_lanes(size_t n, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<F> v(n);
  for (auto& x : v) x = random_lane<F>(g);
  return v;
}

// Declared without a body: only the three specialisations below can be used, so a new field type
// needs its own.
template <class F>
CantorBasis<F> lane_basis();
template <>
CantorBasis<B32> lane_basis<B32>() {
  return cantor_basis_b32(32).value();
}
template <>
CantorBasis<B64> lane_basis<B64>() {
  return cantor_basis_b64(64).value();
}
template <>
CantorBasis<B128> lane_basis<B128>() {
  return cantor_basis_b128(64).value();
}

// Args: log_k, log_inv_rate, threads (0: all cores). One row of 2^log_k B128
// values lifted into B256.
void BM_LigeroEncodeRow(benchmark::State& state) {
  // With arguments 20 and 2, k is 1,048,576 and n is four times that, 4,194,304.
  const uint64_t k = uint64_t{1} << state.range(0), n = k << state.range(1);
  const size_t threads = threads_arg(state.range(2));
  Result<LigeroCode> code = LigeroCode::create(k, n);
  if (!code.ok()) {
    state.SkipWithError("no code");
    return;
  }
  const std::vector<B128> message = random_lanes<B128>(k, 1);
  std::vector<B256> row(n);
  WorkerPool& pool = lane_pool(threads);
  for (auto _ : state) {
    state.PauseTiming();
    // The row is both input and output of the encoding, so the message has to be put back before
    // each iteration. Only the first k values are rewritten; the tail is left as the last
    // iteration had it. The pause keeps this lifting out of the figure.
    for (uint64_t i = 0; i < k; ++i) row[i] = B256::from_b128(message[i]);
    state.ResumeTiming();
    pool.install([&] { benchmark::DoNotOptimize(code.value().encode_row(row).ok()); });
    benchmark::ClobberMemory();
  }
  // Items are message values, not codeword values, so runs at different rates compare by the cost
  // of each value encoded.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(k));
  state.counters["threads"] = static_cast<double>(threads);
}
// The work is done on pool threads, so wall time is the measure; the CPU time of the benchmark's
// own thread would not show it.
BENCHMARK(BM_LigeroEncodeRow)
    ->Args({20, 1, 1})
    ->Args({20, 1, 0})
    ->Args({20, 2, 1})
    ->Args({20, 2, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Args: log length, threads. The whole lane transform of one coset block.
template <class F>
void BM_LaneNtt(benchmark::State& state) {
  // The log length also serves as the seed of the data below.
  const uint64_t a = static_cast<uint64_t>(state.range(0));
  const size_t threads = threads_arg(state.range(1));
  const CantorBasis<F> basis = lane_basis<F>();
  const std::vector<F> table = lane_twiddle_table(basis, a);
  // The domain holds a raw pointer into table, so table must outlive it and must not be resized.
  const LaneNttDomain<F> domain{table.data(), table.size(), basis};
  const LaneOffsets<F> offsets = lane_layer_offsets(lane_basis_sum(basis, 1, a), a);
  std::vector<F> data = random_lanes<F>(size_t{1} << a, a);
  WorkerPool& pool = lane_pool(threads);
  for (auto _ : state) {
    // The transform gets a mutable span and data is not restored, so each iteration starts from
    // what the last one left and no copy enters the timing. The first a offsets are passed, so the
    // container must hold at least a.
    pool.install([&] { ntt_schedule(std::span<F>(data), domain, std::span<const F>(offsets).first(a), a); });
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * (int64_t{1} << a));
  // The buffer is counted once: 2^22 B32 values are 16 MiB an iteration. The copy benchmark counts
  // its bytes twice, for read and write, so allow for that factor when comparing the two.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof(F) << a));
  state.counters["threads"] = static_cast<double>(threads);
}
void BM_LaneNttB32(benchmark::State& state) { BM_LaneNtt<B32>(state); }
void BM_LaneNttB64(benchmark::State& state) { BM_LaneNtt<B64>(state); }
void BM_LaneNttB128(benchmark::State& state) { BM_LaneNtt<B128>(state); }
BENCHMARK(BM_LaneNttB32)->Args({22, 1})->Args({22, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LaneNttB64)->Args({22, 1})->Args({22, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
// 2^20 values of 16 bytes make 16 MiB, as much memory as the B32 run at 2^22; the B64 run covers
// 32 MiB.
BENCHMARK(BM_LaneNttB128)->Args({20, 1})->Args({20, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

// Args: log length, kernel level. The whole lane transform on one thread.
template <class F>
void BM_LaneNttAtLevel(benchmark::State& state) {
  // The scope is a named local so that it lasts until the function returns; an unnamed temporary
  // would be destroyed before the loop began.
  const LevelScope level(state, 1);
  if (!level.ok()) return;
  const uint64_t a = static_cast<uint64_t>(state.range(0));
  const CantorBasis<F> basis = lane_basis<F>();
  const std::vector<F> table = lane_twiddle_table(basis, a);
  const LaneNttDomain<F> domain{table.data(), table.size(), basis};
  const LaneOffsets<F> offsets = lane_layer_offsets(lane_basis_sum(basis, 1, a), a);
  std::vector<F> data = random_lanes<F>(size_t{1} << a, a);
  // One thread at each level, so that differences between levels come from the kernels and not
  // from scheduling.
  WorkerPool& pool = lane_pool(1);
  for (auto _ : state) {
    pool.install([&] { ntt_schedule(std::span<F>(data), domain, std::span<const F>(offsets).first(a), a); });
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * (int64_t{1} << a));
}
void BM_LaneNttAtLevelB32(benchmark::State& state) { BM_LaneNttAtLevel<B32>(state); }
void BM_LaneNttAtLevelB64(benchmark::State& state) { BM_LaneNttAtLevel<B64>(state); }
void BM_LaneNttAtLevelB128(benchmark::State& state) { BM_LaneNttAtLevel<B128>(state); }
BENCHMARK(BM_LaneNttAtLevelB32)->ArgsProduct({{22}, {1, 2, 3}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LaneNttAtLevelB64)->ArgsProduct({{22}, {1, 2, 3}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LaneNttAtLevelB128)->ArgsProduct({{20}, {1, 2, 3}})->Unit(benchmark::kMillisecond)->UseRealTime();

// One layer of a 64 KiB chunk through the lane butterfly kernel. Args: half
// size, kernel level. The narrow halves take the register-shuffling path.
template <class F>
void BM_LaneButterflyLayer(benchmark::State& state) {
  const LevelScope level(state, 1);
  if (!level.ok()) return;
  const size_t half = static_cast<size_t>(state.range(0));
  // This gives 16384 lanes of B32, 8192 of B64 or 4096 of B128.
  const size_t n = 65536 / sizeof(F);
  std::vector<F> data = random_lanes<F>(n, 4);
  // One twiddle for each block of 2 * half lanes. For B32, half = 1 needs 8192 twiddles and half =
  // 4096 needs 2. The largest half registered for each field leaves two blocks; half must divide n
  // / 2 evenly for the blocks to cover the chunk.
  const std::vector<F> table = random_lanes<F>(n / (2 * half), 5);
  const LaneRun<F> run{data.data(), n / (2 * half), half, table.data(), data[0]};
  for (auto _ : state) {
    lane_forward_run(run);
    benchmark::ClobberMemory();
  }
  // A layer has n / 2 butterflies whatever the half size, 8192 for B32, so the rates of different
  // halves compare directly.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n / 2));
}
void BM_LaneButterflyLayerB32(benchmark::State& state) { BM_LaneButterflyLayer<B32>(state); }
void BM_LaneButterflyLayerB64(benchmark::State& state) { BM_LaneButterflyLayer<B64>(state); }
void BM_LaneButterflyLayerB128(benchmark::State& state) { BM_LaneButterflyLayer<B128>(state); }
BENCHMARK(BM_LaneButterflyLayerB32)->ArgsProduct({{1, 2, 4, 8, 16, 64, 4096}, {1, 2, 3}});
BENCHMARK(BM_LaneButterflyLayerB64)->ArgsProduct({{1, 2, 4, 8, 64, 2048}, {1, 2, 3}});
BENCHMARK(BM_LaneButterflyLayerB128)->ArgsProduct({{1, 2, 4, 8, 64, 1024}, {1, 2, 3}});

// The floors of a lane butterfly layer: per register of u and v the loads,
// the carry-less multiplies of the AVX2 kernel's product (B32: four for eight
// elements; B64: two for four; B128: five for two), XORs and the stores.
template <int N>
__attribute__((target("avx2,vpclmulqdq"))) void bare_lane_layer(void* data, size_t bytes) {
  char* u = static_cast<char*>(data);
  // The buffer is split into a u half and a v half. The loop takes whole 32-byte registers and has
  // no tail, so bytes / 2 must be a multiple of 32; 65536 bytes give 1024 steps.
  char* v = u + bytes / 2;
  const __m256i w = _mm256_set1_epi64x(0x1234567), poly = _mm256_set1_epi64x(0x87);
  for (size_t j = 0; j < bytes / 2; j += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + j));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + j));
    // N sets how many of the five multiplies are compiled in; with N = 2 only the first two
    // remain. The operands are picked to make up the count, so p is not a field product. Each
    // result is XORed into p, which reaches both stores, so the compiler cannot drop a multiply.
    __m256i p = _mm256_clmulepi64_epi128(y, w, 0x00);
    if (N > 1) p = _mm256_xor_si256(p, _mm256_clmulepi64_epi128(y, w, 0x11));
    if (N > 2) p = _mm256_xor_si256(p, _mm256_clmulepi64_epi128(x, w, 0x00));
    if (N > 3) p = _mm256_xor_si256(p, _mm256_clmulepi64_epi128(x, w, 0x11));
    if (N > 4) p = _mm256_xor_si256(p, _mm256_clmulepi64_epi128(y, poly, 0x01));
    const __m256i nu = _mm256_xor_si256(x, p);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + j), nu);
    // The new v is built from the new u, which makes the second XOR wait for the first.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + j), _mm256_xor_si256(y, nu));
  }
}

template <class F>
void BM_LaneButterflyBareClmul(benchmark::State& state) {
  const CpuFeatures& f = cpu_features();
  // bare_lane_layer is compiled for these instructions regardless of the machine, and running it
  // on a CPU without them would be an illegal instruction, so the check must come before the call.
  if (!(f.avx2 && f.vpclmul)) {
    state.SkipWithError("no 256-bit VPCLMULQDQ");
    return;
  }
  const size_t n = 65536 / sizeof(F);
  std::vector<F> data = random_lanes<F>(n, 4);
  constexpr int kMultiplies = F::kBits == 32 ? 4 : F::kBits == 64 ? 2 : 5;
  for (auto _ : state) {
    bare_lane_layer<kMultiplies>(data.data(), sizeof(F) * n);
    benchmark::ClobberMemory();
  }
  // The same count as in BM_LaneButterflyLayer, so the two rates show how far the kernel is from
  // the floor.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n / 2));
}
void BM_LaneButterflyBareClmulB32(benchmark::State& state) { BM_LaneButterflyBareClmul<B32>(state); }
void BM_LaneButterflyBareClmulB64(benchmark::State& state) { BM_LaneButterflyBareClmul<B64>(state); }
void BM_LaneButterflyBareClmulB128(benchmark::State& state) { BM_LaneButterflyBareClmul<B128>(state); }
BENCHMARK(BM_LaneButterflyBareClmulB32);
BENCHMARK(BM_LaneButterflyBareClmulB64);
BENCHMARK(BM_LaneButterflyBareClmulB128);

// Args: log length, number of query positions (spread over the block),
// threads. The positions of one coset through the pruned transform; compare
// with BM_LaneNttB32 of the same length.
void BM_LaneQueryPositionsB32(benchmark::State& state) {
  using F = B32;
  const uint64_t m = static_cast<uint64_t>(state.range(0));
  const size_t count = static_cast<size_t>(state.range(1));
  const size_t threads = threads_arg(state.range(2));
  const CantorBasis<F> basis = lane_basis<F>();
  const std::vector<F> coeffs = random_lanes<F>(size_t{1} << m, 7);
  std::mt19937_64 g(8);
  std::vector<uint64_t> positions(count);
  // The mask keeps the low m bits, so with m = 22 positions lie in 0 to 4194303. Repeats are kept,
  // and the list always has count entries, matching out.
  for (auto& p : positions) p = g() & ((uint64_t{1} << m) - 1);
  std::sort(positions.begin(), positions.end());
  const LaneOffsets<F> offsets{};
  // The scratch length is the sum of the halved lengths from 2^(m-1) down to 1: m = 3 gives 4 + 2
  // + 1 = 7.
  std::vector<F> scratch((size_t{1} << m) - 1), out(count);
  WorkerPool& pool = lane_pool(threads);
  for (auto _ : state) {
    pool.install([&] {
      // The coefficients go in as const, so they need no restoring between iterations.
      ntt_subspace(basis, std::span<const F>(coeffs), m, std::span<const uint64_t>(positions),
                   std::span<const F>(offsets), std::span<F>(scratch), std::span<F>(out));
    });
    benchmark::ClobberMemory();
  }
  // Items are positions, not lanes, so for a comparison with the full transform use the times and
  // not the rates.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
  state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_LaneQueryPositionsB32)
    ->Args({22, 1, 1})
    ->Args({22, 1, 0})
    ->Args({22, 64, 0})
    ->Args({22, 1024, 0})
    ->Args({16, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The full transform at 2^16, as the partner of the 2^16 query run above.
BENCHMARK(BM_LaneNttB32)->Args({16, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// Args: log length, clusters, log cluster length, threads, in place. The
// shape of a group opening: runs of consecutive positions (one a queried
// subtree's cells) at random places in one half-coset, which carries coset
// bits above the length, as in a codeword of eight half-cosets. In place, the
// coefficients are restored outside the timing.
void BM_LaneQueryClustersB32(benchmark::State& state) {
  using F = B32;
  const uint64_t m = static_cast<uint64_t>(state.range(0));
  const size_t clusters = static_cast<size_t>(state.range(1));
  const uint64_t run = uint64_t{1} << state.range(2);
  const size_t threads = threads_arg(state.range(3));
  const bool in_place = state.range(4) != 0;
  const CantorBasis<F> basis = lane_basis<F>();
  const std::vector<F> coeffs = random_lanes<F>(size_t{1} << m, 7);
  // This first copy gives work its full size, so the later assignments reuse its storage.
  std::vector<F> work = coeffs;
  std::mt19937_64 g(9);
  std::vector<uint64_t> starts(clusters);
  // Clearing the low bits aligns each start to the run length: with runs of 256, a draw of 1000
  // becomes 768. Two aligned runs are either the same or disjoint, so removing equal starts is
  // enough to rule out overlaps.
  for (auto& p : starts) p = (g() & ((uint64_t{1} << m) - 1)) & ~(run - 1);
  std::sort(starts.begin(), starts.end());
  // unique drops only neighbouring equals, hence the sort before it. Fewer clusters than asked for
  // may remain, which is why later sizes come from positions.size().
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  std::vector<uint64_t> positions;
  // Sorted, disjoint starts make the positions strictly ascending. With m = 21, the 5 adds
  // 10485760, so a run starting at 768 covers 10486528 to 10486783. As p + i stays below 2^m, the
  // OR never meets a bit already set.
  for (uint64_t p : starts)
    for (uint64_t i = 0; i < run; ++i) positions.push_back((uint64_t{5} << m) | (p + i));
  const LaneOffsets<F> offsets{};
  std::vector<F> scratch((size_t{1} << m) - 1), out(positions.size());
  WorkerPool& pool = lane_pool(threads);
  for (auto _ : state) {
    if (in_place) {
      state.PauseTiming();
      work = coeffs;
      state.ResumeTiming();
      pool.install([&] {
        ntt_subspace_in_place(basis, std::span<F>(work), m, std::span<const uint64_t>(positions),
                              std::span<const F>(offsets), std::span<F>(scratch), std::span<F>(out));
      });
    } else {
      pool.install([&] {
        ntt_subspace(basis, std::span<const F>(coeffs), m, std::span<const uint64_t>(positions),
                     std::span<const F>(offsets), std::span<F>(scratch), std::span<F>(out));
      });
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(positions.size()));
  state.counters["threads"] = static_cast<double>(threads);
}
// The product gives twelve runs: three cluster counts, each with two thread settings and both
// modes.
BENCHMARK(BM_LaneQueryClustersB32)
    ->ArgsProduct({{21}, {6, 13, 24}, {8}, {1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Args: MiB, threads. A copy between two buffers in 1 MiB pieces: read and
// write bandwidth, the peer of the transforms' sweeps over memory.
void BM_MemcpyBandwidth(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  const size_t threads = threads_arg(state.range(1));
  // Filling both buffers writes to their pages before the loop, so first-touch page faults are not
  // timed.
  std::vector<char> src(bytes, 1), dst(bytes, 2);
  WorkerPool& pool = lane_pool(threads);
  const size_t piece = size_t{1} << 20;
  for (auto _ : state) {
    pool.install([&] {
      // The pieces cover disjoint ranges of dst, so the threads need no locking.
      par::for_each_chunk(bytes, piece, [&](size_t b, size_t e) { std::memcpy(dst.data() + b, src.data() + b, e - b); });
    });
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * bytes));  // read + write
  state.counters["threads"] = static_cast<double>(threads);
}
// The 16 and 32 MiB copies match the data sizes of the B32 and B64 transforms at 2^22.
BENCHMARK(BM_MemcpyBandwidth)
    ->Args({256, 1})
    ->Args({256, 0})
    ->Args({16, 0})
    ->Args({32, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace morvat
