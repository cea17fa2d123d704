#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <random>
#include <vector>

#include "bench/support/level_scope.h"
#include "field/dispatch.h"
#include "field/mul_batch.h"
#include "platform/cpu_features.h"

// The batch products at each kernel level, beside the floors they are judged
// by: bare loops of the carry-less multiplies a product needs, on the same
// data, with the same loads and stores and nothing else but XORs.
namespace morvat {
namespace {

using bench::LevelScope;

constexpr size_t kBatch = 4096;  // 64 KiB of B128, 128 KiB of B256: L2-resident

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

// The benchmarks of a kernel take its level as arg 0 (0 portable .. 3
// AVX-512); one this processor does not run is skipped.

void BM_B128Mul(benchmark::State& state) {
  const LevelScope level(state);
  if (!level.ok()) return;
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
  const LevelScope level(state);
  if (!level.ok()) return;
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
  const LevelScope level(state);
  if (!level.ok()) return;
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
  const LevelScope level(state);
  if (!level.ok()) return;
  auto a = random_vec<B256>(kBatch, 1);
  std::vector<B256> out(kBatch);
  for (auto _ : state) {
    square_b256_batch(a.data(), out.data(), kBatch);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_B256Scale(benchmark::State& state) {
  const LevelScope level(state);
  if (!level.ok()) return;
  auto a = random_vec<B256>(kBatch, 1);
  const B256 s = random_vec<B256>(1, 3)[0];
  std::vector<B256> out(kBatch);
  for (auto _ : state) {
    scale_b256_batch(a.data(), s, out.data(), kBatch);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The fold of kBatch pairs by a fixed challenge, in place as the binds run
// it (the values do not change the time, so the run is not refilled).
void BM_B256Fold(benchmark::State& state) {
  const LevelScope level(state);
  if (!level.ok()) return;
  auto v = random_vec<B256>(2 * kBatch, 1);
  const B256 r = random_vec<B256>(1, 3)[0];
  for (auto _ : state) {
    fold_b256_pairs(v.data(), r, v.data(), kBatch);
    benchmark::DoNotOptimize(v.data());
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

// The floors. N independent carry-less multiplies a register of products, the
// operands two loaded registers, the results XORed together and stored: the
// multiplies are the only work the kernels cannot do without. A B128 product
// needs six in schoolbook form (four partial products, two folds of the
// reduction) and five with Karatsuba, as the AVX2 kernel computes it; two B256
// products (one register pair) need 18 in the form of the AVX2 kernel (three
// Karatsuba products, a product by K and three reductions).
template <int N>
inline __m128i clmuls128(__m128i x, __m128i y) {
  const __m128i poly = _mm_set_epi64x(0, 0x87);
  __m128i acc = _mm_clmulepi64_si128(x, y, 0x00);
  if (N > 1) acc = _mm_xor_si128(acc, _mm_clmulepi64_si128(x, y, 0x11));
  if (N > 2) acc = _mm_xor_si128(acc, _mm_clmulepi64_si128(x, y, 0x01));
  if (N > 3) acc = _mm_xor_si128(acc, _mm_clmulepi64_si128(y, poly, 0x01));
  if (N > 4) acc = _mm_xor_si128(acc, _mm_clmulepi64_si128(x, poly, 0x00));
  if (N > 5) acc = _mm_xor_si128(acc, _mm_clmulepi64_si128(x, y, 0x10));
  return acc;
}

template <int N>
__attribute__((target("avx2,vpclmulqdq"))) inline __m256i clmuls256(__m256i x, __m256i y) {
  const __m256i poly = _mm256_set1_epi64x(0x87);
  __m256i acc = _mm256_clmulepi64_epi128(x, y, 0x00);
  if (N > 1) acc = _mm256_xor_si256(acc, _mm256_clmulepi64_epi128(x, y, 0x11));
  if (N > 2) acc = _mm256_xor_si256(acc, _mm256_clmulepi64_epi128(x, y, 0x01));
  if (N > 3) acc = _mm256_xor_si256(acc, _mm256_clmulepi64_epi128(y, poly, 0x01));
  if (N > 4) acc = _mm256_xor_si256(acc, _mm256_clmulepi64_epi128(x, poly, 0x00));
  if (N > 5) acc = _mm256_xor_si256(acc, _mm256_clmulepi64_epi128(x, y, 0x10));
  return acc;
}

template <int N>
__attribute__((target("avx512f,vpclmulqdq"))) inline __m512i clmuls512(__m512i x, __m512i y) {
  const __m512i poly = _mm512_set1_epi64(0x87);
  __m512i acc = _mm512_clmulepi64_epi128(x, y, 0x00);
  if (N > 1) acc = _mm512_xor_si512(acc, _mm512_clmulepi64_epi128(x, y, 0x11));
  if (N > 2) acc = _mm512_xor_si512(acc, _mm512_clmulepi64_epi128(x, y, 0x01));
  if (N > 3) acc = _mm512_xor_si512(acc, _mm512_clmulepi64_epi128(y, poly, 0x01));
  if (N > 4) acc = _mm512_xor_si512(acc, _mm512_clmulepi64_epi128(x, poly, 0x00));
  if (N > 5) acc = _mm512_xor_si512(acc, _mm512_clmulepi64_epi128(x, y, 0x10));
  return acc;
}

template <int N>
void bare_b128_128(const B128* a, const B128* b, B128* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), clmuls128<N>(x, y));
  }
}

template <int N>
__attribute__((target("avx2,vpclmulqdq"))) void bare_b128_256(const B128* a, const B128* b, B128* out, size_t n) {
  for (size_t i = 0; i < n; i += 2) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), clmuls256<N>(x, y));
  }
}

template <int N>
__attribute__((target("avx512f,vpclmulqdq"))) void bare_b128_512(const B128* a, const B128* b, B128* out,
                                                                  size_t n) {
  for (size_t i = 0; i < n; i += 4) {
    const __m512i x = _mm512_loadu_si512(a + i), y = _mm512_loadu_si512(b + i);
    _mm512_storeu_si512(out + i, clmuls512<N>(x, y));
  }
}

// Two B256 products a step: four registers in, two out, 18 multiplies.
__attribute__((target("avx2,vpclmulqdq"))) void bare_b256_256(const B256* a, const B256* b, B256* out, size_t n) {
  for (size_t i = 0; i < n; i += 2) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 1));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 1));
    const __m256i c0 = _mm256_xor_si256(_mm256_xor_si256(clmuls256<6>(a0, b0), clmuls256<3>(a1, b1)),
                                        clmuls256<3>(a0, b1));
    const __m256i c1 = _mm256_xor_si256(clmuls256<6>(a1, b0), _mm256_xor_si256(a1, b1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), c0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 1), c1);
  }
}

// Args: register width in bits, multiplies a product.
void BM_B128BareClmul(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), count = static_cast<int>(state.range(1));
  const CpuFeatures& f = cpu_features();
  if ((width == 256 && !(f.avx2 && f.vpclmul)) || (width == 512 && !f.has_avx512_kernels())) {
    state.SkipWithError("register width not run by this processor");
    return;
  }
  auto a = random_vec<B128>(kBatch, 1), b = random_vec<B128>(kBatch, 2);
  std::vector<B128> out(kBatch);
  const auto loop = width == 128   ? (count == 5 ? bare_b128_128<5> : bare_b128_128<6>)
                    : width == 256 ? (count == 5 ? bare_b128_256<5> : bare_b128_256<6>)
                                   : (count == 5 ? bare_b128_512<5> : bare_b128_512<6>);
  for (auto _ : state) {
    loop(a.data(), b.data(), out.data(), kBatch);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_B256BareClmul(benchmark::State& state) {
  const CpuFeatures& f = cpu_features();
  if (!(f.avx2 && f.vpclmul)) {
    state.SkipWithError("no 256-bit VPCLMULQDQ");
    return;
  }
  auto a = random_vec<B256>(kBatch, 1), b = random_vec<B256>(kBatch, 2);
  std::vector<B256> out(kBatch);
  for (auto _ : state) {
    bare_b256_256(a.data(), b.data(), out.data(), kBatch);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_B128Mul)->DenseRange(0, 3);
BENCHMARK(BM_B128BareClmul)->Args({128, 6})->Args({256, 6})->Args({256, 5})->Args({512, 6});
BENCHMARK(BM_B128Square)->DenseRange(0, 3);
BENCHMARK(BM_B256Mul)->DenseRange(0, 3);
BENCHMARK(BM_B256BareClmul);
BENCHMARK(BM_B256Square)->DenseRange(0, 3);
BENCHMARK(BM_B256Scale)->DenseRange(0, 3);
BENCHMARK(BM_B256Fold)->DenseRange(0, 3);
BENCHMARK(BM_B256MulScalar);

}  // namespace
}  // namespace morvat
