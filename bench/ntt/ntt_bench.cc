/*
 * Times the B256 transforms whole, by a group of layers and by a single layer, next to the batch
 * products and the bare multiply loop they are measured against. Transforms and pools are built on
 * first use and cached, so the timing loops hold only the work itself. Data comes from seeded
 * generators and is transformed in place over and over without being reset. Values that must stay
 * fixed across iterations, such as the shift, are therefore copied out of the data before the
 * loop.
 */
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "bench/support/level_scope.h"
#include "field/additive_ntt.h"
#include "field/dispatch.h"
#include "field/mul_batch.h"
#include "field/multi_column_ntt.h"
#include "field/ntt_butterfly.h"
#include "platform/cpu_features.h"
#include "platform/worker_pool.h"

// Transforms over B256 on one thread and on the whole pool, with the peer the
// single-thread goal is stated against: (n/2) log2(n) batch B256 products.
namespace morvat {
namespace {

using bench::LevelScope;

std::vector<B256> random_vector(size_t n, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<B256> v(n);
  // Each element takes four draws, in the order of the braces, so a seed fixes the whole vector.
  for (auto& x : v) x = {{g(), g()}, {g(), g()}};
  return v;
}

// Building a transform is kept out of the timing: the first call for a size creates it and later
// calls return the same object. log_n is the index and must be below 64. The pointers keep the
// returned references valid for the life of the process.
const AdditiveNtt& ntt_of(uint32_t log_n) {
  static std::vector<std::unique_ptr<AdditiveNtt>> cache(64);
  if (!cache[log_n]) cache[log_n] = std::make_unique<AdditiveNtt>(AdditiveNtt::create(log_n).value());
  return *cache[log_n];
}

// The same scheme by thread count, which must be below 1024. Neither cache takes a lock, so both
// are to be called from one thread at a time.
WorkerPool& pool_of(size_t threads) {
  static std::vector<std::unique_ptr<WorkerPool>> pools(1024);
  if (!pools[threads]) pools[threads] = WorkerPool::create({threads, 16u << 20, {}});
  return *pools[threads];
}

size_t full_threads() { return std::max<size_t>(1, std::thread::hardware_concurrency()); }

// Args: log_n, threads (0: all cores).
template <bool Forward>
void BM_Ntt(benchmark::State& state) {
  const uint32_t log_n = static_cast<uint32_t>(state.range(0));
  const size_t threads = state.range(1) ? static_cast<size_t>(state.range(1)) : full_threads();
  const AdditiveNtt& ntt = ntt_of(log_n);
  std::vector<B256> data = random_vector(size_t{1} << log_n, log_n);
  // A copy, because the transform overwrites data[0]; a reference would change the shift from one
  // iteration to the next.
  const B256 shift = data[0];
  WorkerPool& pool = pool_of(threads);
  for (auto _ : state) {
    pool.install([&] {
      // Forward is a template constant, so the branch costs nothing in the loop.
      if (Forward) {
        benchmark::DoNotOptimize(ntt.forward(data, shift).ok());
      } else {
        benchmark::DoNotOptimize(ntt.inverse(data, shift).ok());
      }
    });
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * (int64_t{1} << log_n));
  state.counters["threads"] = static_cast<double>(threads);
}

void BM_NttForward(benchmark::State& state) { BM_Ntt<true>(state); }
void BM_NttInverse(benchmark::State& state) { BM_Ntt<false>(state); }

// Both directions share these six runs: three sizes, each on one thread and then on all cores.
void ntt_args(benchmark::internal::Benchmark* b) {
  for (int log_n : {16, 20, 22})
    for (int threads : {1, 0}) b->Args({log_n, threads});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_NttForward)->Apply(ntt_args);
BENCHMARK(BM_NttInverse)->Apply(ntt_args);

// Args: log_n, kernel level (1 PCLMULQDQ .. 3 AVX-512). One thread.
void BM_NttForwardAtLevel(benchmark::State& state) {
  const LevelScope level(state, 1);
  // When the scope is not ok, the function leaves before any data is built or timed.
  if (!level.ok()) return;
  const uint32_t log_n = static_cast<uint32_t>(state.range(0));
  const AdditiveNtt& ntt = ntt_of(log_n);
  std::vector<B256> data = random_vector(size_t{1} << log_n, log_n);
  const B256 shift = data[0];
  WorkerPool& pool = pool_of(1);
  for (auto _ : state) {
    pool.install([&] { benchmark::DoNotOptimize(ntt.forward(data, shift)); });
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * (int64_t{1} << log_n));
}
BENCHMARK(BM_NttForwardAtLevel)
    ->ArgsProduct({{20}, {1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One group pass of layers [15, 20) over 8 top blocks (columns) of 2^20.
void BM_GroupPass8x2p20(benchmark::State& state) {
  const size_t threads = state.range(0) ? static_cast<size_t>(state.range(0)) : full_threads();
  // Eight columns of 2^20 are 2^23 values, 256 MiB at 32 bytes each.
  const uint32_t log_n = 23;
  const AdditiveNtt& ntt = ntt_of(log_n);
  std::vector<B256> data = random_vector(size_t{1} << log_n, 3);
  // Computed once before the loop, so the pass is timed without the cost of deriving its offsets.
  const NttOffsets offsets = NttOffsets::of(data[0], log_n);
  WorkerPool& pool = pool_of(threads);
  for (auto _ : state) {
    pool.install([&] {
      const GroupContext ctx{offsets, log_n, ntt};
      // The thread count is asked for inside install, so it is that of the pool under test; with 4
      // threads the argument is 32. The half-open layer range covers five layers, 15 to 19.
      group_pass({15, 20, 1}, data.data(), data.size(), 0, 8 * current_num_threads(), ctx);
    });
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * (int64_t{1} << log_n));
  state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_GroupPass8x2p20)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peers: element-wise batch products, and products by one constant, on
// 2^13 elements (256 KiB, cache resident like the transform's chunks).
void BM_B256MulBatch(benchmark::State& state) {
  const size_t n = size_t{1} << 13;
  // The 256 KiB is the size of each vector; the three together take 768 KiB.
  std::vector<B256> a = random_vector(n, 1), b = random_vector(n, 2), out(n);
  for (auto _ : state) {
    mul_b256_batch(a.data(), b.data(), out.data(), n);
    // Handing out the pointer makes the buffer visible to the outside, so that the ClobberMemory
    // after it forces the stores to be kept.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Items are products. To set this against a transform of 2^20 values, take 2^19 * 20 =
  // 10,485,760 products and divide by this rate.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_B256MulBatch);

void BM_B256MulConstAdd(benchmark::State& state) {
  const size_t n = size_t{1} << 13;
  std::vector<B256> v = random_vector(n, 1), acc = random_vector(n, 2);
  const B256 w = v[7];
  for (auto _ : state) {
    // acc is never reset, so each iteration adds onto the last sum; w is a copy and stays the same
    // throughout.
    b256_mul_const_add(acc.data(), v.data(), n, w);
    benchmark::DoNotOptimize(acc.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_B256MulConstAdd);

// One layer of a 64 KiB chunk through the butterfly kernel. Args: half-block
// size, kernel level.
void BM_ButterflyLayer(benchmark::State& state) {
  const LevelScope level(state, 1);
  if (!level.ok()) return;
  const size_t half = static_cast<size_t>(state.range(0));
  // 2048 values of 32 bytes fill the 64 KiB. Each block of 2 * half values has one twiddle, so the
  // table runs from 1024 entries at half = 1 down to a single one at half = 1024.
  const size_t n = size_t{1} << 11;
  std::vector<B256> data = random_vector(n, 4), table = random_vector(n / (2 * half), 5);
  // Clears the upper half of the random twiddles, so each has its value in c0 alone.
  for (auto& t : table) t.c1 = B128::zero();
  const ButterflyRun run{data.data(), n / (2 * half), half, table.data(), data[0].c0, data[1].c1, data[2].c0};
  for (auto _ : state) {
    ntt_forward_run(run);
    benchmark::ClobberMemory();
  }
  // 1024 butterflies at each half size, so the rates compare directly.
  state.SetItemsProcessed(state.iterations() * (n / 2));
}
BENCHMARK(BM_ButterflyLayer)->ArgsProduct({{1, 2, 4, 8, 16, 64, 1024}, {1, 2, 3}});

// The floor of a butterfly layer: per pair of butterflies the loads of u and
// v, the 13 carry-less multiplies of the AVX2 kernel's product by the twiddle
// (three Karatsuba products, two reductions), XORs and the stores.
__attribute__((target("avx2,vpclmulqdq"))) void bare_butterflies(B256* data, size_t n, const B256* twiddle) {
  const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(twiddle));
  const __m256i poly = _mm256_set1_epi64x(0x87);
  const size_t h = n / 2;
  B256* u = data;
  B256* v = data + h;
  // Each step handles two butterflies, so h must be even; n = 2048 gives 512 steps.
  for (size_t j = 0; j < h; j += 2) {
    const __m256i u0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + j));
    const __m256i u1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + j + 1));
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + j));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + j + 1));
    // Seven multiplies go into a and six into b, 13 in all. The operands are chosen for the count
    // and not to form a true product, so the output has no meaning as a transform. Both sums reach
    // the stores, which keeps each multiply from being optimised away.
    __m256i a = _mm256_clmulepi64_epi128(v0, w, 0x00);
    a = _mm256_xor_si256(a, _mm256_clmulepi64_epi128(v0, w, 0x11));
    a = _mm256_xor_si256(a, _mm256_clmulepi64_epi128(v0, w, 0x01));
    a = _mm256_xor_si256(a, _mm256_clmulepi64_epi128(v1, w, 0x00));
    a = _mm256_xor_si256(a, _mm256_clmulepi64_epi128(v1, w, 0x11));
    a = _mm256_xor_si256(a, _mm256_clmulepi64_epi128(v1, w, 0x01));
    a = _mm256_xor_si256(a, _mm256_clmulepi64_epi128(v1, poly, 0x01));
    __m256i b = _mm256_clmulepi64_epi128(u0, w, 0x10);
    b = _mm256_xor_si256(b, _mm256_clmulepi64_epi128(u0, w, 0x11));
    b = _mm256_xor_si256(b, _mm256_clmulepi64_epi128(u1, w, 0x10));
    b = _mm256_xor_si256(b, _mm256_clmulepi64_epi128(v0, poly, 0x00));
    b = _mm256_xor_si256(b, _mm256_clmulepi64_epi128(u1, poly, 0x01));
    b = _mm256_xor_si256(b, _mm256_clmulepi64_epi128(u0, poly, 0x00));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + j), _mm256_xor_si256(u0, a));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + j + 1), _mm256_xor_si256(u1, b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + j), _mm256_xor_si256(v0, a));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + j + 1), _mm256_xor_si256(v1, b));
  }
}

void BM_ButterflyBareClmul(benchmark::State& state) {
  const CpuFeatures& f = cpu_features();
  // The loop is compiled for these instructions whatever the machine, so they must be confirmed
  // before it is called.
  if (!(f.avx2 && f.vpclmul)) {
    state.SkipWithError("no 256-bit VPCLMULQDQ");
    return;
  }
  const size_t n = size_t{1} << 11;
  std::vector<B256> data = random_vector(n, 4);
  // Taken as a copy since the loop overwrites data[5]; the same twiddle then serves each pass.
  const B256 w = data[5];
  for (auto _ : state) {
    bare_butterflies(data.data(), n, &w);
    benchmark::ClobberMemory();
  }
  // Counted as in BM_ButterflyLayer, so the gap between the two rates is the kernel's distance
  // from the floor.
  state.SetItemsProcessed(state.iterations() * (n / 2));
}
BENCHMARK(BM_ButterflyBareClmul);

}  // namespace
}  // namespace morvat
