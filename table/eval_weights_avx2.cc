// AVX2 twins of the evaluation batch's row-sum and weight-map kernels:
// 256-bit carry-less products (both halves of a weight in one register) and
// 256-bit table reads. Entered only at the AVX2 kernel level, after
// cpu_features().has_avx2_kernels().

#include <immintrin.h>

#include <cstring>

#include "platform/cpu_features.h"
#include "table/internal/eval_weights_kernels.h"

MORVAT_BEGIN_AVX2_KERNELS

namespace morvat::detail {

void b64_accumulate_avx2(const uint64_t* lanes, size_t m, const std::array<uint64_t, 4>& u, B128* acc) {
  // Lane 0 the low half's (u0, u1), lane 1 the high half's.
  const __m256i w = _mm256_set_epi64x(static_cast<long long>(u[3]), static_cast<long long>(u[2]),
                                      static_cast<long long>(u[1]), static_cast<long long>(u[0]));
  __m256i* a = reinterpret_cast<__m256i*>(acc);
  for (size_t c = 0; c < m; ++c) {
    const __m256i v = _mm256_set1_epi64x(static_cast<long long>(lanes[c]));
    a[2 * c] = _mm256_xor_si256(_mm256_load_si256(a + 2 * c), _mm256_clmulepi64_epi128(v, w, 0x00));
    a[2 * c + 1] = _mm256_xor_si256(_mm256_load_si256(a + 2 * c + 1), _mm256_clmulepi64_epi128(v, w, 0x10));
  }
}

void b64_reduce_avx2(const B128* acc, size_t m, uint64_t* sums) {
  // x^64 = x^4 + x^3 + x + 1: the high word times 0x1b twice, lane by lane.
  const __m256i low = _mm256_set1_epi64x(0x1b);
  const __m256i* a = reinterpret_cast<const __m256i*>(acc);
  for (size_t c = 0; c < m; ++c) {
    __m256i r[2];
    for (int k = 0; k < 2; ++k) {
      const __m256i p = _mm256_load_si256(a + 2 * c + k);
      const __m256i f = _mm256_clmulepi64_epi128(p, low, 0x01);
      const __m256i g = _mm256_clmulepi64_epi128(f, low, 0x01);
      r[k] = _mm256_xor_si256(_mm256_xor_si256(p, f), g);
    }
    // Lane 0 (S0, S1) of the low half, lane 1 those of the high half.
    _mm256_store_si256(reinterpret_cast<__m256i*>(sums + 4 * c), _mm256_unpacklo_epi64(r[0], r[1]));
  }
}

void b64_weighted_avx2(const uint64_t* lanes, size_t n, const std::array<uint64_t, 4>* u, unsigned h, B128* acc) {
  __m256i* a = reinterpret_cast<__m256i*>(acc);
  const size_t mask = (size_t{1} << h) - 1;
  for (size_t c = 0; c < n; ++c) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u[c >> h].data()));
    const __m256i v = _mm256_set1_epi64x(static_cast<long long>(lanes[c]));
    __m256i* t = a + 2 * (c & mask);
    t[0] = _mm256_xor_si256(_mm256_load_si256(t), _mm256_clmulepi64_epi128(v, w, 0x00));
    t[1] = _mm256_xor_si256(_mm256_load_si256(t + 1), _mm256_clmulepi64_epi128(v, w, 0x10));
  }
}

void apply_rows_avx2(const ByteSlicedTable& table, const B256* in, B256* out, size_t n) {
  const auto& t = table.tables;
  // Two rows at a time, so that their 64 table reads overlap.
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    alignas(32) uint8_t b[64];
    std::memcpy(b, in + i, 64);
    __m256i r0 = _mm256_setzero_si256(), r1 = _mm256_setzero_si256();
    for (size_t p = 0; p < 32; ++p) {
      r0 = _mm256_xor_si256(r0, _mm256_load_si256(reinterpret_cast<const __m256i*>(&t[p][b[p]])));
      r1 = _mm256_xor_si256(r1, _mm256_load_si256(reinterpret_cast<const __m256i*>(&t[p][b[32 + p]])));
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(out + i), r0);
    _mm256_store_si256(reinterpret_cast<__m256i*>(out + i + 1), r1);
  }
  if (i < n) {
    alignas(32) uint8_t b[32];
    std::memcpy(b, in + i, 32);
    __m256i r = _mm256_setzero_si256();
    for (size_t p = 0; p < 32; ++p)
      r = _mm256_xor_si256(r, _mm256_load_si256(reinterpret_cast<const __m256i*>(&t[p][b[p]])));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out + i), r);
  }
}

}  // namespace morvat::detail

MORVAT_END_AVX2_KERNELS
