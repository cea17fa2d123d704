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
void scale_b256(const B256* a, const B256& s, B256* out, size_t n) {
  const B256 c = s;
  for (size_t i = 0; i < n; ++i) b256_mul_pclmul(a[i], c, out[i]);
}

}  // namespace

const MulBatchKernels kMulBatchPclmul = {mul_b128, square_b128, mul_b256, square_b256, scale_b256};

}  // namespace morvat::detail
