// AVX-512 twin of the SSE conversion kernel: four rows a step, one mask
// register from one vptestmq, so a 128-bit conversion is 32 test-and-xor
// steps. Entered only after cpu_features().has_avx512_kernels().

#include <immintrin.h>

#include "field/tower_basis.h"

namespace morvat::detail {

namespace {

// Lanes 2q and 2q + 1 (one 128-bit row) test the same bit q of a 4-bit group.
inline __m512i step_bits() { return _mm512_set_epi64(8, 8, 4, 4, 2, 2, 1, 1); }

inline __m128i apply_one(const __m512i* rows4, B128 v) {
  __m512i acc0 = _mm512_setzero_si512(), acc1 = _mm512_setzero_si512();
  __m512i acc2 = _mm512_setzero_si512(), acc3 = _mm512_setzero_si512();
  const uint64_t words[2] = {v.lo, v.hi};
  for (unsigned w = 0; w < 2; ++w) {
    const __m512i vv = _mm512_set1_epi64(static_cast<long long>(words[w]));
    __m512i bits = step_bits();
    const __m512i* rw = rows4 + 16 * w;
#pragma GCC unroll 4
    for (unsigned s = 0; s < 16; s += 4) {
      const __mmask8 k0 = _mm512_test_epi64_mask(vv, bits);
      const __mmask8 k1 = _mm512_test_epi64_mask(vv, _mm512_slli_epi64(bits, 4));
      const __mmask8 k2 = _mm512_test_epi64_mask(vv, _mm512_slli_epi64(bits, 8));
      const __mmask8 k3 = _mm512_test_epi64_mask(vv, _mm512_slli_epi64(bits, 12));
      bits = _mm512_slli_epi64(bits, 16);
      acc0 = _mm512_mask_xor_epi64(acc0, k0, acc0, _mm512_load_si512(rw + s));
      acc1 = _mm512_mask_xor_epi64(acc1, k1, acc1, _mm512_load_si512(rw + s + 1));
      acc2 = _mm512_mask_xor_epi64(acc2, k2, acc2, _mm512_load_si512(rw + s + 2));
      acc3 = _mm512_mask_xor_epi64(acc3, k3, acc3, _mm512_load_si512(rw + s + 3));
    }
  }
  const __m512i acc = _mm512_xor_si512(_mm512_xor_si512(acc0, acc1), _mm512_xor_si512(acc2, acc3));
  const __m256i h = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xf, acc, 0), _mm512_maskz_extracti64x4_epi64(0xf, acc, 1));
  return _mm_xor_si128(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

}  // namespace

void apply128_avx512(const B128* rows, const B128* in, B128* out, size_t n) {
  const __m512i* rows4 = reinterpret_cast<const __m512i*>(rows);
  for (size_t j = 0; j < n; ++j) {
    const __m128i r = apply_one(rows4, in[j]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), r);
  }
}

const TowerKernels kTowerKernelsAvx512 = {&apply128_avx512};

}  // namespace morvat::detail
