#include "field/mul_batch.h"

namespace morvat::detail {
namespace {

inline __m128i ld(const B128* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void st(B128* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

void mul_b128(const B128* a, const B128* b, B128* out, size_t n) {
  for (size_t i = 0; i < n; ++i) st(out + i, mul128_pclmul(ld(a + i), ld(b + i)));
}
void square_b128(const B128* a, B128* out, size_t n) {
  for (size_t i = 0; i < n; ++i) st(out + i, square128_pclmul(ld(a + i)));
}
void mul_b256(const B256* a, const B256* b, B256* out, size_t n) {
  for (size_t i = 0; i < n; ++i) b256_mul_pclmul(a[i], b[i], out[i]);
}
void square_b256(const B256* a, B256* out, size_t n) {
  for (size_t i = 0; i < n; ++i) b256_square_pclmul(a[i], out[i]);
}
// By the constant s: a s = (a0 s0 + a1 (K s1)) + ((a0 + a1)(s0 + s1) + a0 s0) t,
// three products and two reductions where a full product needs five and four.
void scale_b256(const B256* a, const B256& s, B256* out, size_t n) {
  const B256 c = s;  // s may alias out
  const __m128i s0 = load128(c.c0), s01 = load128(c.c0 + c.c1);
  const __m128i ks1 = mul128_pclmul(load128(c.c1), load128(kB256K));
  for (size_t i = 0; i < n; ++i) {
    const __m128i a0 = load128(a[i].c0), a1 = load128(a[i].c1);
    __m128i l0, h0, lk, hk, lm, hm;
    clmul128_pclmul(a0, s0, l0, h0);
    clmul128_pclmul(a1, ks1, lk, hk);
    clmul128_pclmul(_mm_xor_si128(a0, a1), s01, lm, hm);
    out[i].c0 = store128(reduce256_pclmul(_mm_xor_si128(l0, lk), _mm_xor_si128(h0, hk)));
    out[i].c1 = store128(reduce256_pclmul(_mm_xor_si128(l0, lm), _mm_xor_si128(h0, hm)));
  }
}

// The fold, the difference of each pair through the same three products.
void fold_b256(const B256* a, const B256& s, B256* out, size_t n) {
  const B256 c = s;  // s may alias out
  const __m128i s0 = load128(c.c0), s01 = load128(c.c0 + c.c1);
  const __m128i ks1 = mul128_pclmul(load128(c.c1), load128(kB256K));
  for (size_t i = 0; i < n; ++i) {
    const __m128i e0 = load128(a[2 * i].c0), e1 = load128(a[2 * i].c1);
    const __m128i a0 = _mm_xor_si128(e0, load128(a[2 * i + 1].c0));
    const __m128i a1 = _mm_xor_si128(e1, load128(a[2 * i + 1].c1));
    __m128i l0, h0, lk, hk, lm, hm;
    clmul128_pclmul(a0, s0, l0, h0);
    clmul128_pclmul(a1, ks1, lk, hk);
    clmul128_pclmul(_mm_xor_si128(a0, a1), s01, lm, hm);
    const __m128i c0 = _mm_xor_si128(e0, reduce256_pclmul(_mm_xor_si128(l0, lk), _mm_xor_si128(h0, hk)));
    const __m128i c1 = _mm_xor_si128(e1, reduce256_pclmul(_mm_xor_si128(l0, lm), _mm_xor_si128(h0, hm)));
    out[i].c0 = store128(c0);
    out[i].c1 = store128(c1);
  }
}

}  // namespace

const MulBatchKernels kMulBatchPclmul = {mul_b128, square_b128, mul_b256, square_b256, scale_b256, fold_b256};

}  // namespace morvat::detail
