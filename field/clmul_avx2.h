#pragma once

// The 256-bit carry-less building blocks of the AVX2 kernels: two 128-bit
// lanes a register, Karatsuba products (three multiplies) and reductions
// modulo x^128 + 0x87 (two more). Every function carries the AVX2 target
// itself and has internal linkage, so this header is included before the
// kernels' regions open like any other; only code in an AVX2 region, entered
// after cpu_features().has_avx2_kernels(), may call it.

#include <immintrin.h>

#include "field/binary_field.h"
#include "platform/cpu_features.h"

namespace morvat::detail::avx2 {

#define MORVAT_AVX2_INLINE MORVAT_AVX2_FUNCTION static inline

MORVAT_AVX2_INLINE __m256i x2(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }

MORVAT_AVX2_INLINE __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
MORVAT_AVX2_INLINE void store(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
MORVAT_AVX2_INLINE __m256i bcast(const B128& b) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&b)));
}
// One 128-bit value in the low lane, zero above.
MORVAT_AVX2_INLINE __m256i low_lane(const B128& b) {
  return _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&b)));
}
MORVAT_AVX2_INLINE void store_low_lane(B128& b, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&b), _mm256_castsi256_si128(v));
}

// Low qword of each lane: lo ^ hi, the Karatsuba middle operand.
MORVAT_AVX2_INLINE __m256i fold(__m256i x) { return x2(x, _mm256_srli_si256(x, 8)); }

// An operand with its folded form, so that an operand used twice folds once.
struct Op {
  __m256i v, f;
};
MORVAT_AVX2_INLINE Op op(__m256i v) { return {v, fold(v)}; }
MORVAT_AVX2_INLINE Op op_sum(const Op& a, const Op& b) { return {x2(a.v, b.v), x2(a.f, b.f)}; }

// An unreduced 256-bit product per lane in three parts, l + m x^64 + h x^128,
// as the multiplies leave it: sums of products stay in this form, and the
// reduction takes the middle part apart only once (two byte shifts in all).
struct Wide {
  __m256i l, h, m;
};
MORVAT_AVX2_INLINE Wide wide_xor(const Wide& a, const Wide& b) { return {x2(a.l, b.l), x2(a.h, b.h), x2(a.m, b.m)}; }

MORVAT_AVX2_INLINE Wide clmul(const Op& a, const Op& b) {
  const __m256i l = _mm256_clmulepi64_epi128(a.v, b.v, 0x00);
  const __m256i h = _mm256_clmulepi64_epi128(a.v, b.v, 0x11);
  return {l, h, x2(_mm256_clmulepi64_epi128(a.f, b.f, 0x00), x2(l, h))};
}

MORVAT_AVX2_INLINE Wide clsquare(__m256i a) {
  return {_mm256_clmulepi64_epi128(a, a, 0x00), _mm256_clmulepi64_epi128(a, a, 0x11), _mm256_setzero_si256()};
}

// Modulo x^128 + 0x87: h.hi x^192 first (its product reaches past x^192 by 7
// bits, and with the middle part's top word lands in h.lo), then h.lo x^128.
MORVAT_AVX2_INLINE __m256i reduce(const Wide& w) {
  const __m256i poly = _mm256_set1_epi64x(0x87);
  const __m256i s = x2(w.m, _mm256_clmulepi64_epi128(w.h, poly, 0x01));
  const __m256i u = _mm256_clmulepi64_epi128(x2(w.h, _mm256_srli_si256(s, 8)), poly, 0x00);
  return x2(x2(w.l, _mm256_slli_si256(s, 8)), u);
}

MORVAT_AVX2_INLINE __m256i mul(const Op& a, const Op& b) { return reduce(clmul(a, b)); }

// Two B256 (p, p + 1) <-> their c0 lanes and their c1 lanes.
MORVAT_AVX2_INLINE void split(const B256* p, __m256i& c0, __m256i& c1) {
  const __m256i x = load(p), y = load(p + 1);
  c0 = _mm256_permute2x128_si256(x, y, 0x20);
  c1 = _mm256_permute2x128_si256(x, y, 0x31);
}
MORVAT_AVX2_INLINE void merge(B256* p, __m256i c0, __m256i c1) {
  store(p, _mm256_permute2x128_si256(c0, c1, 0x20));
  store(p + 1, _mm256_permute2x128_si256(c0, c1, 0x31));
}

// The product v w by a B256 constant w = w0 + w1 t, given as the operands w0,
// K w1 and w0 + w1: by t^2 = t + K,
//   v w = (v0 w0 + v1 (K w1)) + ((v0 + v1)(w0 + w1) + v0 w0) t,
// three products and two reductions. Lanes may hold different constants.
// (Kept as three operands, not one struct: GCC copies a struct of six
// registers through the stack in 16-byte pieces, and the 32-byte reloads then
// stall on store forwarding.)
MORVAT_AVX2_INLINE void mul_by(const Op& w0, const Op& kw1, const Op& w01, __m256i v0, __m256i v1, __m256i& c0,
                               __m256i& c1) {
  const Op a0 = op(v0), a1 = op(v1);
  const Wide p0 = clmul(a0, w0);
  c0 = reduce(wide_xor(p0, clmul(a1, kw1)));
  c1 = reduce(wide_xor(p0, clmul(op_sum(a0, a1), w01)));
}

#undef MORVAT_AVX2_INLINE

}  // namespace morvat::detail::avx2
