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
void scale_b256(const B256* a, const B256& s, B256* out, size_t n) {
  const B256 c = s;
  for (size_t i = 0; i < n; ++i) out[i] = b256_mul_portable(a[i], c);
}

}  // namespace

const MulBatchKernels kMulBatchPortable = {mul_b128, square_b128, mul_b256, square_b256, scale_b256};

}  // namespace morvat::detail
