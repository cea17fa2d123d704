// AVX2 twin of the batch products: 256-bit VPCLMULQDQ, two 128-bit lanes a
// register. Every 128 x 128 product is Karatsuba (three carry-less multiplies)
// and every reduction modulo x^128 + 0x87 two more; the carry-less multiplies
// are the bottleneck, so forms with fewer of them win over ones with fewer
// shuffles. Entered only after cpu_features().has_avx2_kernels().

#include <immintrin.h>

#include "field/clmul_avx2.h"
#include "field/mul_batch.h"
#include "platform/cpu_features.h"

MORVAT_BEGIN_AVX2_KERNELS

namespace morvat::detail {
namespace {

using namespace avx2;

// (a0 + a1 t)(b0 + b1 t) = (p0 + K p1) + (pm + p0) t: p1 is reduced before it
// meets K, p0 and pm are reduced with what they are added to.
inline void b256_mul2(const Op& a0, const Op& a1, const Op& b0, const Op& b1, const Op& k, __m256i& c0,
                      __m256i& c1) {
  const Wide p0 = clmul(a0, b0);
  const Wide pm = clmul(op_sum(a0, a1), op_sum(b0, b1));
  const __m256i p1 = reduce(clmul(a1, b1));
  c1 = reduce(wide_xor(pm, p0));
  c0 = reduce(wide_xor(p0, clmul(op(p1), k)));
}

// (a0 + a1 t)^2 = (a0^2 + K a1^2) + a1^2 t.
inline void b256_square2(__m256i a0, __m256i a1, const Op& k, __m256i& c0, __m256i& c1) {
  c1 = reduce(clsquare(a1));
  c0 = reduce(wide_xor(clsquare(a0), clmul(op(c1), k)));
}

inline Op k_op() { return op(bcast(kB256K)); }

void mul_b128(const B128* a, const B128* b, B128* out, size_t n) {
  size_t i = 0;
  // Four registers in flight hide the products' latency.
  for (; i + 8 <= n; i += 8) {
    const __m256i r0 = reduce(clmul(op(load(a + i)), op(load(b + i))));
    const __m256i r1 = reduce(clmul(op(load(a + i + 2)), op(load(b + i + 2))));
    const __m256i r2 = reduce(clmul(op(load(a + i + 4)), op(load(b + i + 4))));
    const __m256i r3 = reduce(clmul(op(load(a + i + 6)), op(load(b + i + 6))));
    store(out + i, r0);
    store(out + i + 2, r1);
    store(out + i + 4, r2);
    store(out + i + 6, r3);
  }
  for (; i + 2 <= n; i += 2) store(out + i, reduce(clmul(op(load(a + i)), op(load(b + i)))));
  if (i < n) out[i] = store128(mul128_pclmul(load128(a[i]), load128(b[i])));
}

void square_b128(const B128* a, B128* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i r0 = reduce(clsquare(load(a + i)));
    const __m256i r1 = reduce(clsquare(load(a + i + 2)));
    const __m256i r2 = reduce(clsquare(load(a + i + 4)));
    const __m256i r3 = reduce(clsquare(load(a + i + 6)));
    store(out + i, r0);
    store(out + i + 2, r1);
    store(out + i + 4, r2);
    store(out + i + 6, r3);
  }
  for (; i + 2 <= n; i += 2) store(out + i, reduce(clsquare(load(a + i))));
  if (i < n) out[i] = store128(square128_pclmul(load128(a[i])));
}

void mul_b256(const B256* a, const B256* b, B256* out, size_t n) {
  const Op k = k_op();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m256i a0, a1, b0, b1, c0, c1, e0, e1, f0, f1, d0, d1;
    split(a + i, a0, a1);
    split(b + i, b0, b1);
    split(a + i + 2, e0, e1);
    split(b + i + 2, f0, f1);
    b256_mul2(op(a0), op(a1), op(b0), op(b1), k, c0, c1);
    b256_mul2(op(e0), op(e1), op(f0), op(f1), k, d0, d1);
    merge(out + i, c0, c1);
    merge(out + i + 2, d0, d1);
  }
  for (; i + 2 <= n; i += 2) {
    __m256i a0, a1, b0, b1, c0, c1;
    split(a + i, a0, a1);
    split(b + i, b0, b1);
    b256_mul2(op(a0), op(a1), op(b0), op(b1), k, c0, c1);
    merge(out + i, c0, c1);
  }
  if (i < n) b256_mul_pclmul(a[i], b[i], out[i]);
}

void square_b256(const B256* a, B256* out, size_t n) {
  const Op k = k_op();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m256i a0, a1, c0, c1, e0, e1, d0, d1;
    split(a + i, a0, a1);
    split(a + i + 2, e0, e1);
    b256_square2(a0, a1, k, c0, c1);
    b256_square2(e0, e1, k, d0, d1);
    merge(out + i, c0, c1);
    merge(out + i + 2, d0, d1);
  }
  for (; i + 2 <= n; i += 2) {
    __m256i a0, a1, c0, c1;
    split(a + i, a0, a1);
    b256_square2(a0, a1, k, c0, c1);
    merge(out + i, c0, c1);
  }
  if (i < n) b256_square_pclmul(a[i], out[i]);
}

void scale_b256(const B256* a, const B256& s, B256* out, size_t n) {
  const B256 c = s;  // s may alias out
  const B128 ks1 = store128(mul128_pclmul(load128(c.c1), load128(kB256K)));
  const Op s0 = op(bcast(c.c0)), sk = op(bcast(ks1)), s01 = op(bcast(c.c0 + c.c1));
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m256i a0, a1, c0, c1, e0, e1, d0, d1;
    split(a + i, a0, a1);
    split(a + i + 2, e0, e1);
    mul_by(s0, sk, s01, a0, a1, c0, c1);
    mul_by(s0, sk, s01, e0, e1, d0, d1);
    merge(out + i, c0, c1);
    merge(out + i + 2, d0, d1);
  }
  for (; i + 2 <= n; i += 2) {
    __m256i a0, a1, c0, c1;
    split(a + i, a0, a1);
    mul_by(s0, sk, s01, a0, a1, c0, c1);
    merge(out + i, c0, c1);
  }
  if (i < n) {
    // One element: its c0 and c1 in the low lane of each register.
    __m256i c0, c1;
    mul_by(s0, sk, s01, low_lane(a[i].c0), low_lane(a[i].c1), c0, c1);
    store_low_lane(out[i].c0, c0);
    store_low_lane(out[i].c1, c1);
  }
}

}  // namespace

// The fold by a challenge kept in registers for the whole run: the pair
// differences go through the product in the split form, and the even inputs
// are added back after the merge, as they were loaded. Every load of a step
// comes before its stores, and a step's outputs lie below its inputs, so the
// run may fold in place.
void fold_b256_avx2(const B256* a, const B256& s, B256* out, size_t n) {
  const B256 c = s;  // s may alias out
  const B128 ks1 = store128(mul128_pclmul(load128(c.c1), load128(kB256K)));
  const Op s0 = op(bcast(c.c0)), sk = op(bcast(ks1)), s01 = op(bcast(c.c0 + c.c1));
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const B256* p = a + 2 * i;
    const __m256i u0 = load(p), u1 = load(p + 1), u2 = load(p + 2), u3 = load(p + 3);
    const __m256i u4 = load(p + 4), u5 = load(p + 5), u6 = load(p + 6), u7 = load(p + 7);
    const __m256i d01 = x2(u0, u1), d23 = x2(u2, u3), d45 = x2(u4, u5), d67 = x2(u6, u7);
    __m256i c0, c1, e0, e1;
    mul_by(s0, sk, s01, _mm256_permute2x128_si256(d01, d23, 0x20), _mm256_permute2x128_si256(d01, d23, 0x31), c0,
           c1);
    mul_by(s0, sk, s01, _mm256_permute2x128_si256(d45, d67, 0x20), _mm256_permute2x128_si256(d45, d67, 0x31), e0,
           e1);
    store(out + i, x2(u0, _mm256_permute2x128_si256(c0, c1, 0x20)));
    store(out + i + 1, x2(u2, _mm256_permute2x128_si256(c0, c1, 0x31)));
    store(out + i + 2, x2(u4, _mm256_permute2x128_si256(e0, e1, 0x20)));
    store(out + i + 3, x2(u6, _mm256_permute2x128_si256(e0, e1, 0x31)));
  }
  for (; i + 2 <= n; i += 2) {
    const B256* p = a + 2 * i;
    const __m256i u0 = load(p), u1 = load(p + 1), u2 = load(p + 2), u3 = load(p + 3);
    const __m256i d01 = x2(u0, u1), d23 = x2(u2, u3);
    __m256i c0, c1;
    mul_by(s0, sk, s01, _mm256_permute2x128_si256(d01, d23, 0x20), _mm256_permute2x128_si256(d01, d23, 0x31), c0,
           c1);
    store(out + i, x2(u0, _mm256_permute2x128_si256(c0, c1, 0x20)));
    store(out + i + 1, x2(u2, _mm256_permute2x128_si256(c0, c1, 0x31)));
  }
  if (i < n) {
    // One pair: the difference's c0 and c1 in the low lane of each register.
    const __m256i u0 = load(a + 2 * i), d = x2(u0, load(a + 2 * i + 1));
    __m256i c0, c1;
    mul_by(s0, sk, s01, _mm256_zextsi128_si256(_mm256_castsi256_si128(d)),
           _mm256_zextsi128_si256(_mm256_extracti128_si256(d, 1)), c0, c1);
    store(out + i, x2(u0, _mm256_permute2x128_si256(c0, c1, 0x20)));
  }
}

const MulBatchKernels kMulBatchAvx2 = {mul_b128, square_b128, mul_b256, square_b256, scale_b256, fold_b256_avx2};

}  // namespace morvat::detail

MORVAT_END_AVX2_KERNELS
