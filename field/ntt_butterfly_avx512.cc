#include <immintrin.h>

#include "field/ntt_butterfly.h"
#include "platform/cpu_features.h"

MORVAT_BEGIN_AVX512_KERNELS

// 512-bit VPCLMULQDQ: one register holds two B256 elements, lanes
// (v0, v1, v0', v1'). A multiplier register holds (m00, m11) for the lanes as
// they stand and (m01, m10) for the lanes swapped, so a product is two
// lane-wise B128 products summed before one reduction.
namespace morvat::detail {
namespace {

// The zero-masked forms of shuffles and broadcasts: the plain ones start from an
// undefined register, which GCC 12 reports as uninitialised.
template <int Imm>
inline __m512i shuffle128(__m512i a, __m512i b) { return _mm512_maskz_shuffle_i64x2(0xff, a, b, Imm); }
inline __m512i broadcast256(__m256i x) { return _mm512_maskz_broadcast_i64x4(0xff, x); }
inline __m512i join256(__m256i lo, __m256i hi) {
  const __m512i l = broadcast256(lo);
  return _mm512_mask_inserti64x4(l, 0xff, l, hi, 1);
}

inline __m512i xor3(__m512i a, __m512i b, __m512i c) { return _mm512_ternarylogic_epi64(a, b, c, 0x96); }
inline __m256i xor3(__m256i a, __m256i b, __m256i c) { return _mm256_ternarylogic_epi64(a, b, c, 0x96); }

// Swaps the two B128 halves of each element.
inline __m512i swap_halves(__m512i v) { return shuffle128<0xb1>(v, v); }
inline __m256i swap_halves(__m256i v) { return _mm256_permute2x128_si256(v, v, 0x01); }

// Low qword of each lane: lo ^ hi, the Karatsuba middle operand.
inline __m512i fold(__m512i x) { return _mm512_xor_si512(x, _mm512_bsrli_epi128(x, 8)); }
inline __m256i fold(__m256i x) { return _mm256_xor_si256(x, _mm256_srli_si256(x, 8)); }

// A multiplier register pair with its folded halves.
struct Mult512 {
  __m512i a, b, af, bf;
};
struct Mult256 {
  __m256i a, b, af, bf;
};
inline Mult512 mult(__m512i a, __m512i b) { return {a, b, fold(a), fold(b)}; }
inline Mult256 mult(__m256i a, __m256i b) { return {a, b, fold(a), fold(b)}; }

// v w with the multipliers a = (m00, m11) and b = (m01, m10) per element: two
// lane-wise Karatsuba products summed before one reduction modulo
// x^128 + 0x87. The carry-less multiplies are the bottleneck, so the form with
// the fewest of them wins (eight for two elements) over one with fewer
// shuffles.
inline __m512i mul(__m512i v, const Mult512& m) {
  const __m512i poly = _mm512_set1_epi64(0x87);
  const __m512i s = swap_halves(v);
  const __m512i vf = fold(v), sf = fold(s);
  __m512i lo = _mm512_xor_si512(_mm512_clmulepi64_epi128(v, m.a, 0x00), _mm512_clmulepi64_epi128(s, m.b, 0x00));
  __m512i hi = _mm512_xor_si512(_mm512_clmulepi64_epi128(v, m.a, 0x11), _mm512_clmulepi64_epi128(s, m.b, 0x11));
  const __m512i mid = xor3(_mm512_clmulepi64_epi128(vf, m.af, 0x00), _mm512_clmulepi64_epi128(sf, m.bf, 0x00),
                           _mm512_xor_si512(lo, hi));
  lo = _mm512_xor_si512(lo, _mm512_bslli_epi128(mid, 8));
  hi = _mm512_xor_si512(hi, _mm512_bsrli_epi128(mid, 8));
  // hi.hi x^192 first (its product reaches past x^192 by 7 bits), then hi.lo.
  const __m512i t = _mm512_clmulepi64_epi128(hi, poly, 0x01);
  hi = _mm512_xor_si512(hi, _mm512_bsrli_epi128(t, 8));
  lo = _mm512_xor_si512(lo, _mm512_bslli_epi128(t, 8));
  return _mm512_xor_si512(lo, _mm512_clmulepi64_epi128(hi, poly, 0x00));
}

inline __m256i mul(__m256i v, const Mult256& m) {
  const __m256i poly = _mm256_set1_epi64x(0x87);
  const __m256i s = swap_halves(v);
  const __m256i vf = fold(v), sf = fold(s);
  __m256i lo = _mm256_xor_si256(_mm256_clmulepi64_epi128(v, m.a, 0x00), _mm256_clmulepi64_epi128(s, m.b, 0x00));
  __m256i hi = _mm256_xor_si256(_mm256_clmulepi64_epi128(v, m.a, 0x11), _mm256_clmulepi64_epi128(s, m.b, 0x11));
  const __m256i mid = xor3(_mm256_clmulepi64_epi128(vf, m.af, 0x00), _mm256_clmulepi64_epi128(sf, m.bf, 0x00),
                           _mm256_xor_si256(lo, hi));
  lo = _mm256_xor_si256(lo, _mm256_slli_si256(mid, 8));
  hi = _mm256_xor_si256(hi, _mm256_srli_si256(mid, 8));
  const __m256i t = _mm256_clmulepi64_epi128(hi, poly, 0x01);
  hi = _mm256_xor_si256(hi, _mm256_srli_si256(t, 8));
  lo = _mm256_xor_si256(lo, _mm256_slli_si256(t, 8));
  return _mm256_xor_si256(lo, _mm256_clmulepi64_epi128(hi, poly, 0x00));
}

inline __m512i load512(const B256* p) { return _mm512_loadu_si512(p); }
inline void store512(B256* p, __m512i v) { _mm512_storeu_si512(p, v); }
inline __m256i load256(const B256* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store256(B256* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// (w0, w0 + w1) for one element, from w0 and the register (0, w1).
inline __m256i a_of(const B128& w0, __m256i w1_hi) {
  return _mm256_xor_si256(_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&w0))), w1_hi);
}

template <bool Forward>
inline void butterfly(__m512i& u, __m512i& v, const Mult512& m) {
  if constexpr (Forward) {
    u = _mm512_xor_si512(u, mul(v, m));
    v = _mm512_xor_si512(v, u);
  } else {
    v = _mm512_xor_si512(v, u);
    u = _mm512_xor_si512(u, mul(v, m));
  }
}

template <bool Forward>
inline void butterfly(__m256i& u, __m256i& v, const Mult256& m) {
  if constexpr (Forward) {
    u = _mm256_xor_si256(u, mul(v, m));
    v = _mm256_xor_si256(v, u);
  } else {
    v = _mm256_xor_si256(v, u);
    u = _mm256_xor_si256(u, mul(v, m));
  }
}

template <bool Forward>
void run_avx512(const ButterflyRun& r) {
  const __m128i w1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&r.w1));
  const __m128i kw1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&r.k_w1));
  const __m256i w1_hi = _mm256_inserti128_si256(_mm256_setzero_si256(), w1, 1);
  const __m256i b256 = _mm256_inserti128_si256(_mm256_inserti128_si256(_mm256_setzero_si256(), kw1, 0), w1, 1);
  const __m512i b512 = broadcast256(b256);
  B256* data = r.data;
  const size_t h = r.half;

  if (h == 1) {
    // Two blocks (u, v), (u', v') per step; regroup into (u, u') and (v, v').
    size_t q = 0;
    for (; q + 2 <= r.num_blocks; q += 2) {
      const __m512i x = load512(data + 2 * q);
      const __m512i y = load512(data + 2 * q + 2);
      __m512i u = shuffle128<0x44>(x, y);
      __m512i v = shuffle128<0xee>(x, y);
      const B128 t0 = r.base + r.table[q].c0;
      const B128 t1 = r.base + r.table[q + 1].c0;
      const __m512i a = join256(a_of(t0, w1_hi), a_of(t1, w1_hi));
      butterfly<Forward>(u, v, mult(a, b512));
      store512(data + 2 * q, shuffle128<0x44>(u, v));
      store512(data + 2 * q + 2, shuffle128<0xee>(u, v));
    }
    if (q < r.num_blocks) {
      __m256i u = load256(data + 2 * q);
      __m256i v = load256(data + 2 * q + 1);
      butterfly<Forward>(u, v, mult(a_of(r.base + r.table[q].c0, w1_hi), b256));
      store256(data + 2 * q, u);
      store256(data + 2 * q + 1, v);
    }
    return;
  }

  for (size_t q = 0; q < r.num_blocks; ++q) {
    const __m256i a256 = a_of(r.base + r.table[q].c0, w1_hi);
    const Mult512 m = mult(broadcast256(a256), b512);
    B256* pu = data + 2 * h * q;
    B256* pv = pu + h;
    size_t j = 0;
    // Four independent registers in flight hide the product's latency.
    for (; j + 8 <= h; j += 8) {
      __m512i u0 = load512(pu + j), u1 = load512(pu + j + 2), u2 = load512(pu + j + 4), u3 = load512(pu + j + 6);
      __m512i v0 = load512(pv + j), v1 = load512(pv + j + 2), v2 = load512(pv + j + 4), v3 = load512(pv + j + 6);
      butterfly<Forward>(u0, v0, m);
      butterfly<Forward>(u1, v1, m);
      butterfly<Forward>(u2, v2, m);
      butterfly<Forward>(u3, v3, m);
      store512(pu + j, u0);
      store512(pu + j + 2, u1);
      store512(pu + j + 4, u2);
      store512(pu + j + 6, u3);
      store512(pv + j, v0);
      store512(pv + j + 2, v1);
      store512(pv + j + 4, v2);
      store512(pv + j + 6, v3);
    }
    for (; j + 2 <= h; j += 2) {
      __m512i u = load512(pu + j), v = load512(pv + j);
      butterfly<Forward>(u, v, m);
      store512(pu + j, u);
      store512(pv + j, v);
    }
    if (j < h) {
      __m256i u = load256(pu + j), v = load256(pv + j);
      butterfly<Forward>(u, v, mult(a256, b256));
      store256(pu + j, u);
      store256(pv + j, v);
    }
  }
}

void mul_const_add_avx512(B256* acc, const B256* v, size_t n, const B256Multiplier& mm) {
  const __m256i a256 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&mm.m00));
  const __m256i b256 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&mm.m01));
  const Mult512 m = mult(broadcast256(a256), broadcast256(b256));
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m512i p0 = mul(load512(v + j), m);
    const __m512i p1 = mul(load512(v + j + 2), m);
    const __m512i p2 = mul(load512(v + j + 4), m);
    const __m512i p3 = mul(load512(v + j + 6), m);
    store512(acc + j, _mm512_xor_si512(load512(acc + j), p0));
    store512(acc + j + 2, _mm512_xor_si512(load512(acc + j + 2), p1));
    store512(acc + j + 4, _mm512_xor_si512(load512(acc + j + 4), p2));
    store512(acc + j + 6, _mm512_xor_si512(load512(acc + j + 6), p3));
  }
  for (; j + 2 <= n; j += 2) store512(acc + j, _mm512_xor_si512(load512(acc + j), mul(load512(v + j), m)));
  if (j < n) store256(acc + j, _mm256_xor_si256(load256(acc + j), mul(load256(v + j), mult(a256, b256))));
}

}  // namespace

const NttButterflyKernels kNttButterflyAvx512 = {run_avx512<true>, run_avx512<false>, mul_const_add_avx512};

}  // namespace morvat::detail

MORVAT_END_AVX512_KERNELS
