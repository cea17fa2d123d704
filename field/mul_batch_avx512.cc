/*
 * Batch products on 512-bit registers, each holding four independent 128-bit lanes. B256 slices
 * are split into a register of c0 lanes and one of c1 lanes, multiplied by way of clmul4 and
 * reduce4, and merged back. Leftover B128 values go through masked loads and stores, leftover B256
 * values through the single-element PCLMUL routines. kMulBatchAvx512 hands the kernels to the
 * dispatcher.
 */
#include <immintrin.h>

#include "field/mul_batch.h"
#include "platform/cpu_features.h"

MORVAT_BEGIN_AVX512_KERNELS

namespace morvat::detail {
namespace {

// Unreduced 256-bit products of four lane pairs.
inline void clmul4(__m512i a, __m512i b, __m512i& lo, __m512i& hi) {
  // Schoolbook product of 64-bit halves. The two cross products weigh x^64, so their sum straddles
  // the halves: its low 8 bytes go to the top of lo, its high 8 bytes to the bottom of hi.
  const __m512i l = _mm512_clmulepi64_epi128(a, b, 0x00);
  const __m512i h = _mm512_clmulepi64_epi128(a, b, 0x11);
  const __m512i m1 = _mm512_clmulepi64_epi128(a, b, 0x01);
  const __m512i m2 = _mm512_clmulepi64_epi128(a, b, 0x10);
  const __m512i m = _mm512_xor_si512(m1, m2);
  lo = _mm512_xor_si512(l, _mm512_bslli_epi128(m, 8));
  hi = _mm512_xor_si512(h, _mm512_bsrli_epi128(m, 8));
}

inline __m512i reduce4(__m512i lo, __m512i hi) {
  const __m512i poly = _mm512_set1_epi64(0x87);
  // x^128 equals 0x87 modulo the polynomial. The top 64 bits of hi are folded first, because their
  // product reaches degree 70 and spills up to 7 bits into the low half of hi; the last multiply
  // must include that spill. Its own result also stays within degree 70, so no third fold is
  // needed.
  const __m512i t = _mm512_clmulepi64_epi128(hi, poly, 0x01);
  hi = _mm512_xor_si512(hi, _mm512_bsrli_epi128(t, 8));
  lo = _mm512_xor_si512(lo, _mm512_bslli_epi128(t, 8));
  return _mm512_xor_si512(lo, _mm512_clmulepi64_epi128(hi, poly, 0x00));
}

inline __m512i mul4(__m512i a, __m512i b) {
  __m512i lo, hi;
  clmul4(a, b, lo, hi);
  return reduce4(lo, hi);
}

inline __m512i square4(__m512i a) {
  // The cross products are equal and cancel in characteristic 2, leaving two multiplies.
  return reduce4(_mm512_clmulepi64_epi128(a, a, 0x00), _mm512_clmulepi64_epi128(a, a, 0x11));
}

// Constants are built inside functions: nothing here may run before the CPU check.
inline __m512i kK() { return _mm512_maskz_broadcast_i32x4(0xffff, load128(kB256K)); }

// Four B256 products, each operand split into its c0 and c1 lanes.
inline void b256_mul4(__m512i a0, __m512i a1, __m512i b0, __m512i b1, __m512i& c0, __m512i& c1) {
  __m512i l0, h0, l1, h1, lm, hm, lk, hk;
  clmul4(a0, b0, l0, h0);
  clmul4(a1, b1, l1, h1);
  clmul4(_mm512_xor_si512(a0, a1), _mm512_xor_si512(b0, b1), lm, hm);
  // With t^2 = t + K the t coefficient is a0 b1 + a1 b0 + a1 b1, which is the product of the sums
  // plus a0 b0.
  c1 = reduce4(_mm512_xor_si512(lm, l0), _mm512_xor_si512(hm, h0));
  // a1 b1 must be reduced to 128 bits before it can be multiplied by K; that product then shares
  // one reduction with a0 b0.
  clmul4(reduce4(l1, h1), kK(), lk, hk);
  c0 = reduce4(_mm512_xor_si512(lk, l0), _mm512_xor_si512(hk, h0));
}

inline void b256_square4(__m512i a0, __m512i a1, __m512i& c0, __m512i& c1) {
  const __m512i s0 = square4(a0);
  c1 = square4(a1);
  c0 = _mm512_xor_si512(s0, mul4(c1, kK()));
}

// Four consecutive B256 (two registers) <-> their c0 lanes and c1 lanes.
inline __m512i kEven() { return _mm512_set_epi64(13, 12, 9, 8, 5, 4, 1, 0); }
inline __m512i kOdd() { return _mm512_set_epi64(15, 14, 11, 10, 7, 6, 3, 2); }
// Arguments run from the highest word down, and indices from 8 on read the second register. From
// the low end kLo is 0 1 8 9 2 3 10 11: c0 and c1 of element 0, then of element 1. kHi does the
// same for elements 2 and 3.
inline __m512i kLo() { return _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0); }
inline __m512i kHi() { return _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4); }

inline void split(const B256* p, __m512i& c0, __m512i& c1) {
  const __m512i x = _mm512_loadu_si512(p);
  const __m512i y = _mm512_loadu_si512(p + 2);
  c0 = _mm512_permutex2var_epi64(x, kEven(), y);
  c1 = _mm512_permutex2var_epi64(x, kOdd(), y);
}

inline void merge(B256* p, __m512i c0, __m512i c1) {
  _mm512_storeu_si512(p, _mm512_permutex2var_epi64(c0, kLo(), c1));
  _mm512_storeu_si512(p + 2, _mm512_permutex2var_epi64(c0, kHi(), c1));
}

void mul_b128(const B128* a, const B128* b, B128* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512i x0 = _mm512_loadu_si512(a + i), y0 = _mm512_loadu_si512(b + i);
    const __m512i x1 = _mm512_loadu_si512(a + i + 4), y1 = _mm512_loadu_si512(b + i + 4);
    _mm512_storeu_si512(out + i, mul4(x0, y0));
    _mm512_storeu_si512(out + i + 4, mul4(x1, y1));
  }
  for (; i < n; i += 4) {
    // Two mask bits per B128: three left give (1 << 6) - 1 = 0x3f. Masked-off words are neither
    // read nor written, so the tail stays inside the slices.
    const __mmask8 m = static_cast<__mmask8>(n - i >= 4 ? 0xff : (1u << (2 * (n - i))) - 1);
    const __m512i x = _mm512_maskz_loadu_epi64(m, a + i), y = _mm512_maskz_loadu_epi64(m, b + i);
    _mm512_mask_storeu_epi64(out + i, m, mul4(x, y));
  }
}

void square_b128(const B128* a, B128* out, size_t n) {
  size_t i = 0;
  // The masked form serves the whole run: n = 6 takes one pass with 0xff and one with 0x0f.
  for (; i < n; i += 4) {
    const __mmask8 m = static_cast<__mmask8>(n - i >= 4 ? 0xff : (1u << (2 * (n - i))) - 1);
    _mm512_mask_storeu_epi64(out + i, m, square4(_mm512_maskz_loadu_epi64(m, a + i)));
  }
}

void mul_b256(const B256* a, const B256* b, B256* out, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m512i a0, a1, b0, b1, c0, c1;
    split(a + i, a0, a1);
    split(b + i, b0, b1);
    b256_mul4(a0, a1, b0, b1, c0, c1);
    merge(out + i, c0, c1);
  }
  for (; i < n; ++i) b256_mul_pclmul(a[i], b[i], out[i]);
}

void square_b256(const B256* a, B256* out, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m512i a0, a1, c0, c1;
    split(a + i, a0, a1);
    b256_square4(a0, a1, c0, c1);
    merge(out + i, c0, c1);
  }
  for (; i < n; ++i) b256_square_pclmul(a[i], out[i]);
}

void scale_b256(const B256* a, const B256& s, B256* out, size_t n) {
  // s may be an element of out, and the tail still needs it after stores have begun.
  const B256 c = s;
  const __m512i s0 = _mm512_maskz_broadcast_i32x4(0xffff, load128(c.c0));
  const __m512i s1 = _mm512_maskz_broadcast_i32x4(0xffff, load128(c.c1));
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m512i a0, a1, c0, c1;
    split(a + i, a0, a1);
    b256_mul4(a0, a1, s0, s1, c0, c1);
    merge(out + i, c0, c1);
  }
  for (; i < n; ++i) b256_mul_pclmul(a[i], c, out[i]);
}

}  // namespace

// Entries are positional and must follow the field order of MulBatchKernels.
const MulBatchKernels kMulBatchAvx512 = {mul_b128, square_b128, mul_b256, square_b256, scale_b256, fold_b256_avx2};

}  // namespace morvat::detail

MORVAT_END_AVX512_KERNELS
