#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <random>
#include <vector>

#include "field/mul_batch.h"
#include "platform/cpu_features.h"

namespace morvat {
namespace {

constexpr size_t kBatch = 4096;

template <class T>
std::vector<T> random_vec(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<T> v(n);
  for (auto& x : v) {
    uint64_t* w = reinterpret_cast<uint64_t*>(&x);
    for (size_t i = 0; i < sizeof(T) / 8; ++i) w[i] = rng();
  }
  return v;
}

void BM_B128Mul(benchmark::State& state) {
  auto a = random_vec<B128>(kBatch, 1), b = random_vec<B128>(kBatch, 2);
  std::vector<B128> out(kBatch);
  for (auto _ : state) {
    mul_b128_batch(a.data(), b.data(), out.data(), kBatch);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_B128Square(benchmark::State& state) {
  auto a = random_vec<B128>(kBatch, 1);
  std::vector<B128> out(kBatch);
  for (auto _ : state) {
    square_b128_batch(a.data(), out.data(), kBatch);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_B256Mul(benchmark::State& state) {
  auto a = random_vec<B256>(kBatch, 1), b = random_vec<B256>(kBatch, 2);
  std::vector<B256> out(kBatch);
  for (auto _ : state) {
    mul_b256_batch(a.data(), b.data(), out.data(), kBatch);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_B256Square(benchmark::State& state) {
  auto a = random_vec<B256>(kBatch, 1);
  std::vector<B256> out(kBatch);
  for (auto _ : state) {
    square_b256_batch(a.data(), out.data(), kBatch);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// One dependent chain: the latency of a single product.
void BM_B256MulScalar(benchmark::State& state) {
  auto v = random_vec<B256>(2, 3);
  B256 x = v[0];
  const B256 y = v[1];
  for (auto _ : state) {
    x = x * y;
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations());
}

// The floor for BM_B128Mul: the six carry-less multiplies one B128 product
// needs (four partial products and two folds), on the same data and with the
// same vector width as the kernel in use, with nothing else but loads and
// XORs into the output.
__attribute__((target("avx512f,vpclmulqdq"))) void bare_clmul_avx512(const B128* a, const B128* b,
                                                                      B128* out, size_t n) {
  for (size_t i = 0; i < n; i += 4) {
    const __m512i x = _mm512_loadu_si512(a + i), y = _mm512_loadu_si512(b + i);
    __m512i acc = _mm512_clmulepi64_epi128(x, y, 0x00);
    acc = _mm512_xor_si512(acc, _mm512_clmulepi64_epi128(x, y, 0x11));
    acc = _mm512_xor_si512(acc, _mm512_clmulepi64_epi128(x, y, 0x01));
    acc = _mm512_xor_si512(acc, _mm512_clmulepi64_epi128(x, y, 0x10));
    acc = _mm512_xor_si512(acc, _mm512_clmulepi64_epi128(x, y, 0x20));
    acc = _mm512_xor_si512(acc, _mm512_clmulepi64_epi128(x, y, 0x02));
    _mm512_storeu_si512(out + i, acc);
  }
}

void bare_clmul_sse(const B128* a, const B128* b, B128* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    __m128i acc = _mm_clmulepi64_si128(x, y, 0x00);
    acc = _mm_xor_si128(acc, _mm_clmulepi64_si128(x, y, 0x11));
    acc = _mm_xor_si128(acc, _mm_clmulepi64_si128(x, y, 0x01));
    acc = _mm_xor_si128(acc, _mm_clmulepi64_si128(x, y, 0x10));
    acc = _mm_xor_si128(acc, _mm_clmulepi64_si128(x, acc, 0x00));
    acc = _mm_xor_si128(acc, _mm_clmulepi64_si128(y, acc, 0x11));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), acc);
  }
}

void BM_B128BareClmulLoop(benchmark::State& state) {
  auto a = random_vec<B128>(kBatch, 1), b = random_vec<B128>(kBatch, 2);
  std::vector<B128> out(kBatch);
  const bool wide = kernel_level() == KernelLevel::Avx512;
  for (auto _ : state) {
    if (wide)
      bare_clmul_avx512(a.data(), b.data(), out.data(), kBatch);
    else
      bare_clmul_sse(a.data(), b.data(), out.data(), kBatch);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The same products through each kernel level, to compare the paths.
void run_at_level(benchmark::State& state, void (*body)(benchmark::State&)) {
  const auto level = static_cast<KernelLevel>(state.range(0));
  if (static_cast<int>(level) > static_cast<int>(best_kernel_level())) {
    state.SkipWithError("level not supported");
    return;
  }
  set_kernel_level(level);
  body(state);
  set_kernel_level(best_kernel_level());
}

void BM_B128MulAtLevel(benchmark::State& state) { run_at_level(state, BM_B128Mul); }
void BM_B256MulAtLevel(benchmark::State& state) { run_at_level(state, BM_B256Mul); }

BENCHMARK(BM_B128Mul);
BENCHMARK(BM_B128BareClmulLoop);
BENCHMARK(BM_B128Square);
BENCHMARK(BM_B256Mul);
BENCHMARK(BM_B256Square);
BENCHMARK(BM_B256MulScalar);
BENCHMARK(BM_B128MulAtLevel)->DenseRange(0, 2);
BENCHMARK(BM_B256MulAtLevel)->DenseRange(0, 2);

}  // namespace
}  // namespace morvat
