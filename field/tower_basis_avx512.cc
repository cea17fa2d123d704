// AVX-512 and GFNI twin of the SSE conversion kernel. Runs of eight values go
// through GF2P8AFFINEQB: the eight values are transposed so that qword i holds
// byte i of each, and every 8 x 8 block of the matrix maps one such qword into
// one output byte of all eight values at once (32 affine steps per eight
// values). Single values and the tail select four rows a step with one
// vptestmq mask. Entered only after cpu_features().has_avx512_kernels().

#include <immintrin.h>

#include "field/tower_basis.h"
#include "platform/cpu_features.h"

MORVAT_BEGIN_AVX512_KERNELS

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

// Word permutations of the transposes: in, position 4i + l takes word 8l + i
// (byte i of values l and l + 4); out, the inverse.
inline __m512i transpose_in_index() {
  alignas(64) static constexpr uint16_t idx[32] = {0, 8,  16, 24, 1, 9,  17, 25, 2, 10, 18, 26, 3, 11, 19, 27,
                                                   4, 12, 20, 28, 5, 13, 21, 29, 6, 14, 22, 30, 7, 15, 23, 31};
  return _mm512_load_si512(idx);
}
inline __m512i transpose_out_index() {
  alignas(64) static constexpr uint16_t idx[32] = {0, 4, 8,  12, 16, 20, 24, 28, 1, 5, 9,  13, 17, 21, 25, 29,
                                                   2, 6, 10, 14, 18, 22, 26, 30, 3, 7, 11, 15, 19, 23, 27, 31};
  return _mm512_load_si512(idx);
}

void apply8_gfni(const uint64_t* affine, const B128* in, B128* out) {
  const __m512i a = _mm512_loadu_si512(in), b = _mm512_loadu_si512(in + 4);
  const __m512i lo_bytes = _mm512_permutexvar_epi16(transpose_in_index(), _mm512_unpacklo_epi8(a, b));
  const __m512i hi_bytes = _mm512_permutexvar_epi16(transpose_in_index(), _mm512_unpackhi_epi8(a, b));
  const __m512i* blocks = reinterpret_cast<const __m512i*>(affine);
  __m512i acc_lo0 = _mm512_setzero_si512(), acc_hi0 = _mm512_setzero_si512();
  __m512i acc_lo1 = _mm512_setzero_si512(), acc_hi1 = _mm512_setzero_si512();
#pragma GCC unroll 8
  for (unsigned i = 0; i < 8; ++i) {
    const __m512i sel = _mm512_set1_epi64(i);
    const __m512i x0 = _mm512_maskz_permutexvar_epi64(0xff, sel, lo_bytes);  // input byte i
    const __m512i x1 = _mm512_maskz_permutexvar_epi64(0xff, sel, hi_bytes);  // input byte i + 8
    acc_lo0 = _mm512_xor_si512(acc_lo0, _mm512_gf2p8affine_epi64_epi8(x0, _mm512_load_si512(blocks + 2 * i), 0));
    acc_hi0 = _mm512_xor_si512(acc_hi0, _mm512_gf2p8affine_epi64_epi8(x0, _mm512_load_si512(blocks + 2 * i + 1), 0));
    acc_lo1 = _mm512_xor_si512(acc_lo1,
                               _mm512_gf2p8affine_epi64_epi8(x1, _mm512_load_si512(blocks + 2 * (i + 8)), 0));
    acc_hi1 = _mm512_xor_si512(acc_hi1,
                               _mm512_gf2p8affine_epi64_epi8(x1, _mm512_load_si512(blocks + 2 * (i + 8) + 1), 0));
  }
  // Qword j of acc_lo (acc_hi) is output byte j (j + 8) of the values in slot
  // order 0 4 1 5 2 6 3 7; undo the transpose.
  const __m512i even_odd = _mm512_maskz_broadcast_i32x4(0xffff, _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
  const __m512i x = _mm512_shuffle_epi8(
      _mm512_permutexvar_epi16(transpose_out_index(), _mm512_xor_si512(acc_lo0, acc_lo1)), even_odd);
  const __m512i y = _mm512_shuffle_epi8(
      _mm512_permutexvar_epi16(transpose_out_index(), _mm512_xor_si512(acc_hi0, acc_hi1)), even_odd);
  _mm512_storeu_si512(out, _mm512_maskz_unpacklo_epi64(0xff, x, y));
  _mm512_storeu_si512(out + 4, _mm512_maskz_unpackhi_epi64(0xff, x, y));
}

void apply128_avx512(const TowerMatrix& m, const B128* in, B128* out, size_t n) {
  size_t j = 0;
  for (; j + 8 <= n; j += 8) apply8_gfni(m.affine, in + j, out + j);
  const __m512i* rows4 = reinterpret_cast<const __m512i*>(m.rows);
  for (; j < n; ++j) {
    const __m128i r = apply_one(rows4, in[j]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), r);
  }
}

}  // namespace

const TowerKernels kTowerKernelsAvx512 = {&apply128_avx512};

}  // namespace morvat::detail

MORVAT_END_AVX512_KERNELS
