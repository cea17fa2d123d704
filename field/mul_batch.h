#pragma once

// Element-wise products over slices of independent operands: the throughput
// form of the field products. Every kernel level (field/dispatch.h) computes
// the same function.

#include <cstddef>

#include "field/binary_field.h"
#include "field/dispatch.h"

namespace morvat {

// out[i] = a[i] * b[i]; out may alias a or b exactly.
void mul_b128_batch(const B128* a, const B128* b, B128* out, size_t n);
void square_b128_batch(const B128* a, B128* out, size_t n);
void mul_b256_batch(const B256* a, const B256* b, B256* out, size_t n);
void square_b256_batch(const B256* a, B256* out, size_t n);
// out[i] = a[i] * s.
void scale_b256_batch(const B256* a, const B256& s, B256* out, size_t n);
// out[i] = a[2i] + s (a[2i] + a[2i + 1]) for i < n: n pairs bound to s, the
// multilinear fold. out may be a itself (each output is written after the
// inputs at or above it are read) or disjoint from a[0 .. 2n).
void fold_b256_pairs(const B256* a, const B256& s, B256* out, size_t n);

namespace detail {

struct MulBatchKernels {
  void (*mul_b128)(const B128*, const B128*, B128*, size_t);
  void (*square_b128)(const B128*, B128*, size_t);
  void (*mul_b256)(const B256*, const B256*, B256*, size_t);
  void (*square_b256)(const B256*, B256*, size_t);
  void (*scale_b256)(const B256*, const B256&, B256*, size_t);
  void (*fold_b256)(const B256*, const B256&, B256*, size_t);
};

extern const MulBatchKernels kMulBatchPortable;
extern const MulBatchKernels kMulBatchPclmul;
extern const MulBatchKernels kMulBatchAvx2;
extern const MulBatchKernels kMulBatchAvx512;

// The AVX2 fold, which the AVX-512 level reuses.
void fold_b256_avx2(const B256* a, const B256& s, B256* out, size_t n);

}  // namespace detail
}  // namespace morvat
