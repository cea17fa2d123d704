#pragma once

// Force-included into a second build of the AVX2 kernels that use 256-bit
// VPCLMULQDQ, for the constant-time check only: valgrind's CPU lacks that
// instruction, so each one becomes two 128-bit PCLMULQDQ on the lanes. The
// carry-less multiply takes the same time for every operand either way; the
// copy lets memcheck follow every other load, store and branch of the
// kernels with secret operands.

#include <immintrin.h>

template <int Imm>
__attribute__((target("avx2,pclmul"))) static inline __m256i morvat_ctime_clmul_by_halves(__m256i a, __m256i b) {
  const __m128i lo = _mm_clmulepi64_si128(_mm256_castsi256_si128(a), _mm256_castsi256_si128(b), Imm);
  const __m128i hi = _mm_clmulepi64_si128(_mm256_extracti128_si256(a, 1), _mm256_extracti128_si256(b, 1), Imm);
  return _mm256_set_m128i(hi, lo);
}

#undef _mm256_clmulepi64_epi128
#define _mm256_clmulepi64_epi128(a, b, imm) morvat_ctime_clmul_by_halves<(imm)>((a), (b))
