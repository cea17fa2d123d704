/*
 * Forwards each batch to the kernel table that kernels() returns, so the indirect call is paid
 * once per slice and not per element. Lengths and overlap are passed on unchecked: the aliasing
 * rules bind the caller.
 */
#include "field/mul_batch.h"

namespace morvat {

void mul_b128_batch(const B128* a, const B128* b, B128* out, size_t n) { kernels().mul_batch->mul_b128(a, b, out, n); }
void square_b128_batch(const B128* a, B128* out, size_t n) { kernels().mul_batch->square_b128(a, out, n); }
void mul_b256_batch(const B256* a, const B256* b, B256* out, size_t n) { kernels().mul_batch->mul_b256(a, b, out, n); }
void square_b256_batch(const B256* a, B256* out, size_t n) { kernels().mul_batch->square_b256(a, out, n); }
void scale_b256_batch(const B256* a, const B256& s, B256* out, size_t n) {
  kernels().mul_batch->scale_b256(a, s, out, n);
}
void fold_b256_pairs(const B256* a, const B256& s, B256* out, size_t n) {
  kernels().mul_batch->fold_b256(a, s, out, n);
}

}  // namespace morvat
