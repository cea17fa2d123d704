#include <smmintrin.h>
#include <wmmintrin.h>

#include "field/ntt_butterfly.h"

// 128-bit PCLMULQDQ: one element at a time, Karatsuba on every B128 product
// with the constant's folded halves prepared once per block.
namespace morvat::detail {
namespace {

inline __m128i load(const B128& a) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(&a)); }
inline void store(B128& a, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(&a), v); }
// Low qword: lo ^ hi, the Karatsuba middle operand.
inline __m128i fold(__m128i x) { return _mm_xor_si128(x, _mm_srli_si128(x, 8)); }

struct Prepared {
  __m128i m00, m11, m01, m10;
  __m128i f00, f11, f01, f10;
};

inline Prepared prepare(const B128& w0, const B128& w1, const B128& k_w1) {
  Prepared p;
  p.m00 = load(w0);
  p.m10 = load(w1);
  p.m11 = _mm_xor_si128(p.m00, p.m10);
  p.m01 = load(k_w1);
  p.f00 = fold(p.m00);
  p.f11 = fold(p.m11);
  p.f01 = fold(p.m01);
  p.f10 = fold(p.m10);
  return p;
}

// lo + mid x^64 + hi x^128 modulo x^128 + 0x87. hi.hi x^192 folds into the
// middle first; what then stands at x^128 and above is one qword, folded once.
inline __m128i reduce(__m128i lo, __m128i mid, __m128i hi) {
  const __m128i poly = _mm_set_epi64x(0, 0x87);
  const __m128i u = _mm_xor_si128(mid, _mm_clmulepi64_si128(hi, poly, 0x01));
  const __m128i r = _mm_xor_si128(lo, _mm_slli_si128(u, 8));
  return _mm_xor_si128(r, _mm_xor_si128(_mm_clmulepi64_si128(u, poly, 0x01), _mm_clmulepi64_si128(hi, poly, 0x00)));
}

// a x + b y, each product in Karatsuba form (af, xf ... the folded operands).
inline __m128i dot2(__m128i a, __m128i af, __m128i x, __m128i xf, __m128i b, __m128i bf, __m128i y, __m128i yf) {
  const __m128i lo = _mm_xor_si128(_mm_clmulepi64_si128(a, x, 0x00), _mm_clmulepi64_si128(b, y, 0x00));
  const __m128i hi = _mm_xor_si128(_mm_clmulepi64_si128(a, x, 0x11), _mm_clmulepi64_si128(b, y, 0x11));
  __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(af, xf, 0x00), _mm_clmulepi64_si128(bf, yf, 0x00));
  mid = _mm_xor_si128(mid, _mm_xor_si128(lo, hi));
  return reduce(lo, mid, hi);
}

inline void mul_by(const Prepared& p, __m128i v0, __m128i v1, __m128i& c0, __m128i& c1) {
  const __m128i v0f = fold(v0), v1f = fold(v1);
  c0 = dot2(p.m00, p.f00, v0, v0f, p.m01, p.f01, v1, v1f);
  c1 = dot2(p.m10, p.f10, v0, v0f, p.m11, p.f11, v1, v1f);
}

template <bool Forward>
void run_pclmul(const ButterflyRun& r) {
  for (size_t q = 0; q < r.num_blocks; ++q) {
    const Prepared p = prepare(r.base + r.table[q].c0, r.w1, r.k_w1);
    B256* u = r.data + 2 * r.half * q;
    B256* v = u + r.half;
    for (size_t j = 0; j < r.half; ++j) {
      __m128i u0 = load(u[j].c0), u1 = load(u[j].c1);
      __m128i v0 = load(v[j].c0), v1 = load(v[j].c1);
      __m128i p0, p1;
      if constexpr (Forward) {
        mul_by(p, v0, v1, p0, p1);
        u0 = _mm_xor_si128(u0, p0);
        u1 = _mm_xor_si128(u1, p1);
        v0 = _mm_xor_si128(v0, u0);
        v1 = _mm_xor_si128(v1, u1);
      } else {
        v0 = _mm_xor_si128(v0, u0);
        v1 = _mm_xor_si128(v1, u1);
        mul_by(p, v0, v1, p0, p1);
        u0 = _mm_xor_si128(u0, p0);
        u1 = _mm_xor_si128(u1, p1);
      }
      store(u[j].c0, u0);
      store(u[j].c1, u1);
      store(v[j].c0, v0);
      store(v[j].c1, v1);
    }
  }
}

void mul_const_add_pclmul(B256* acc, const B256* v, size_t n, const B256Multiplier& m) {
  const Prepared p = prepare(m.m00, m.m10, m.m01);
  for (size_t j = 0; j < n; ++j) {
    __m128i c0, c1;
    mul_by(p, load(v[j].c0), load(v[j].c1), c0, c1);
    store(acc[j].c0, _mm_xor_si128(load(acc[j].c0), c0));
    store(acc[j].c1, _mm_xor_si128(load(acc[j].c1), c1));
  }
}

}  // namespace

const NttButterflyKernels kNttButterflyPclmul = {run_pclmul<true>, run_pclmul<false>, mul_const_add_pclmul};

}  // namespace morvat::detail
