#pragma once

// Byte transposes of the shuffle-table kernels (tower conversions and tower
// products): values in rows become bytes in columns, so that one PSHUFB maps
// the same byte of many values at once. The 128-bit forms are baseline code;
// the 256-bit ones carry the AVX2 target themselves and have internal linkage
// (see field/clmul_avx2.h), for AVX2 regions only. Each transposes the two
// 128-bit lanes of its registers independently.

#include <immintrin.h>

#include "platform/cpu_features.h"

namespace morvat::detail {

// 16 x 16 bytes: byte j of m[i] <-> byte i of m[j]. Four rounds of the same
// interleave.
inline void transpose16x16(__m128i* m) {
  for (int round = 0; round < 4; ++round) {
    __m128i t[16];
    for (unsigned p = 0; p < 8; ++p) {
      t[2 * p] = _mm_unpacklo_epi8(m[p], m[p + 8]);
      t[2 * p + 1] = _mm_unpackhi_epi8(m[p], m[p + 8]);
    }
    for (unsigned i = 0; i < 16; ++i) m[i] = t[i];
  }
}

// 8 x 8 16-bit words: word j of x[i] <-> word i of x[j]; its own inverse.
inline void transpose8x8_epi16(__m128i* x) {
  __m128i a[8], b[8];
  for (unsigned i = 0; i < 4; ++i) {
    a[2 * i] = _mm_unpacklo_epi16(x[2 * i], x[2 * i + 1]);
    a[2 * i + 1] = _mm_unpackhi_epi16(x[2 * i], x[2 * i + 1]);
  }
  for (unsigned i = 0; i < 2; ++i) {
    b[4 * i] = _mm_unpacklo_epi32(a[4 * i], a[4 * i + 2]);
    b[4 * i + 1] = _mm_unpackhi_epi32(a[4 * i], a[4 * i + 2]);
    b[4 * i + 2] = _mm_unpacklo_epi32(a[4 * i + 1], a[4 * i + 3]);
    b[4 * i + 3] = _mm_unpackhi_epi32(a[4 * i + 1], a[4 * i + 3]);
  }
  for (unsigned i = 0; i < 4; ++i) {
    x[2 * i] = _mm_unpacklo_epi64(b[i], b[i + 4]);
    x[2 * i + 1] = _mm_unpackhi_epi64(b[i], b[i + 4]);
  }
}

// 16 words of 8 bytes (two a register, w[r] = words 2r and 2r + 1) <-> 8
// registers of which register k holds byte k of the 16 words.
inline void words_to_bytes(__m128i* w) {
  const __m128i sel = _mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  for (unsigned r = 0; r < 8; ++r) w[r] = _mm_shuffle_epi8(w[r], sel);
  transpose8x8_epi16(w);
}
inline void bytes_to_words(__m128i* w) {
  const __m128i sel = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  transpose8x8_epi16(w);
  for (unsigned r = 0; r < 8; ++r) w[r] = _mm_shuffle_epi8(w[r], sel);
}

MORVAT_AVX2_FUNCTION static inline void transpose16x16(__m256i* m) {
  for (int round = 0; round < 4; ++round) {
    __m256i t[16];
    for (unsigned p = 0; p < 8; ++p) {
      t[2 * p] = _mm256_unpacklo_epi8(m[p], m[p + 8]);
      t[2 * p + 1] = _mm256_unpackhi_epi8(m[p], m[p + 8]);
    }
    for (unsigned i = 0; i < 16; ++i) m[i] = t[i];
  }
}

}  // namespace morvat::detail
