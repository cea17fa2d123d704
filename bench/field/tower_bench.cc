/*
 * Times conversions between the tower and polynomial bases, tower products and inverses, at each
 * kernel level. Each benchmark opens a level scope, leaves if that level cannot run, and fills its
 * operands from a fixed seed before the timed loop, so the levels are compared on identical data.
 * Every pass repeats the same work on the same inputs, and the rate reported is elements a second.
 * Some loops call a function once per element and others hand over a whole array, so their rates
 * also differ by call overhead.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/support/level_scope.h"
#include "field/dispatch.h"
#include "field/inverse.h"
#include "field/tower_basis.h"
#include "field/tower_mul.h"

namespace morvat {
namespace {

using bench::LevelScope;

// At this count an array takes 16 KiB of B128 or 32 KiB of B256. The loops and the item counts
// both use it, so they must change together.
constexpr size_t kTowerBatch = 1024;

std::vector<B128> random_b128(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<B128> v(n);
  for (auto& x : v) x = {rng(), rng()};
  return v;
}

// Each value takes two consecutive B128 draws: element 3 is built from h[6] and h[7], which is why
// 2 * n are drawn.
std::vector<B256> random_b256(size_t n, uint64_t seed) {
  auto h = random_b128(2 * n, seed);
  std::vector<B256> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = {h[2 * i], h[2 * i + 1]};
  return v;
}

// The benchmarks take the kernel level as arg 0 (0 portable .. 3 AVX-512);
// one this processor does not run is skipped.

void BM_TowerToPolyB128(benchmark::State& state) {
  const LevelScope level(state);
  if (!level.ok()) return;
  const auto in = random_b128(kTowerBatch, 1);
  std::vector<B128> out(kTowerBatch);
  for (auto _ : state) {
    for (size_t i = 0; i < kTowerBatch; ++i) out[i] = tower_to_poly(in[i]);
    // The output is never read, so this and the clobber below keep the compiler from dropping the
    // stores or merging passes.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kTowerBatch);
}

void BM_PolyToTowerB256Batch(benchmark::State& state) {
  const LevelScope level(state);
  if (!level.ok()) return;
  const auto in = random_b256(kTowerBatch, 2);
  std::vector<B256> out(kTowerBatch);
  for (auto _ : state) {
    poly_to_tower_batch(in.data(), out.data(), kTowerBatch);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kTowerBatch);
}

void BM_B128TowerMul(benchmark::State& state) {
  const LevelScope level(state);
  if (!level.ok()) return;
  // Different seeds keep the two operands unrelated, so the product is not timed as a square.
  const auto a = random_b128(kTowerBatch, 3), b = random_b128(kTowerBatch, 4);
  std::vector<B128> out(kTowerBatch);
  for (auto _ : state) {
    for (size_t i = 0; i < kTowerBatch; ++i) out[i] = b128_tower_mul(a[i], b[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kTowerBatch);
}

void BM_B256TowerMul(benchmark::State& state) {
  const LevelScope level(state);
  if (!level.ok()) return;
  const auto a = random_b256(kTowerBatch, 5), b = random_b256(kTowerBatch, 6);
  std::vector<B256> out(kTowerBatch);
  for (auto _ : state) {
    for (size_t i = 0; i < kTowerBatch; ++i) out[i] = b256_tower_mul(a[i], b[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kTowerBatch);
}

void BM_B128Inverse(benchmark::State& state) {
  const LevelScope level(state);
  if (!level.ok()) return;
  const auto a = random_b128(kTowerBatch, 7);
  std::vector<B128> out(kTowerBatch);
  for (auto _ : state) {
    for (size_t i = 0; i < kTowerBatch; ++i) out[i] = b128_tower_inverse(a[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kTowerBatch);
}

void BM_B256Inverse(benchmark::State& state) {
  const LevelScope level(state);
  if (!level.ok()) return;
  const auto a = random_b256(kTowerBatch, 8);
  std::vector<B256> out(kTowerBatch);
  for (auto _ : state) {
    // The dereference needs an inverse to exist, and zero has none; operands from another seed or
    // generator must stay nonzero.
    for (size_t i = 0; i < kTowerBatch; ++i) out[i] = *b256_inverse(a[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kTowerBatch);
}

void BM_B256InverseBatch(benchmark::State& state) {
  const LevelScope level(state);
  if (!level.ok()) return;
  const size_t n = static_cast<size_t>(state.range(1));
  const auto a = random_b256(n, 9);
  std::vector<B256> work(n);
  for (auto _ : state) {
    // The inversion overwrites its input, so each pass starts from a fresh copy; otherwise passes
    // would alternate between the values and their inverses. The copy is timed too, 128 KiB at n =
    // 4096.
    work = a;
    b256_inverse_batch(work);
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

BENCHMARK(BM_TowerToPolyB128)->DenseRange(0, 3);
BENCHMARK(BM_PolyToTowerB256Batch)->DenseRange(0, 3);
BENCHMARK(BM_B128TowerMul)->DenseRange(0, 3);
BENCHMARK(BM_B256TowerMul)->DenseRange(0, 3);
BENCHMARK(BM_B128Inverse)->DenseRange(0, 3);
BENCHMARK(BM_B256Inverse)->DenseRange(0, 3);
// The second list is the batch length read as range(1), giving one run per level.
BENCHMARK(BM_B256InverseBatch)->ArgsProduct({{0, 1, 2, 3}, {4096}});

}  // namespace
}  // namespace morvat
