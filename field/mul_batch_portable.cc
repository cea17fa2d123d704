#include "field/mul_batch.h"

namespace morvat::detail {
namespace {

void mul_b128(const B128* a, const B128* b, B128* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = b128_mul_portable(a[i], b[i]);
}
void square_b128(const B128* a, B128* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = b128_mul_portable(a[i], a[i]);
}
void mul_b256(const B256* a, const B256* b, B256* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = b256_mul_portable(a[i], b[i]);
}
void square_b256(const B256* a, B256* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = b256_mul_portable(a[i], a[i]);
}
// By the constant: three products a element where a full product needs four.
void scale_b256(const B256* a, const B256& s, B256* out, size_t n) {
  const B256 c = s;  // s may alias out
  const B128 ks1 = b128_mul_portable(kB256K, c.c1), s01 = c.c0 + c.c1;
  for (size_t i = 0; i < n; ++i) {
    const B128 p0 = b128_mul_portable(a[i].c0, c.c0);
    const B128 c0 = p0 + b128_mul_portable(a[i].c1, ks1);
    out[i] = {c0, p0 + b128_mul_portable(a[i].c0 + a[i].c1, s01)};
  }
}

// The fold by the same three products: each pair is read before its output
// is written, so the output may overwrite the pairs.
void fold_b256(const B256* a, const B256& s, B256* out, size_t n) {
  const B256 c = s;  // s may alias out
  const B128 ks1 = b128_mul_portable(kB256K, c.c1), s01 = c.c0 + c.c1;
  for (size_t i = 0; i < n; ++i) {
    const B256 e = a[2 * i], d = a[2 * i] + a[2 * i + 1];
    const B128 p0 = b128_mul_portable(d.c0, c.c0);
    const B128 c0 = e.c0 + p0 + b128_mul_portable(d.c1, ks1);
    out[i] = {c0, e.c1 + p0 + b128_mul_portable(d.c0 + d.c1, s01)};
  }
}

}  // namespace

const MulBatchKernels kMulBatchPortable = {mul_b128, square_b128, mul_b256, square_b256, scale_b256, fold_b256};

}  // namespace morvat::detail
