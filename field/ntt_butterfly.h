#pragma once

// Batch butterflies of the additive NTTs over B256: the hot loop of every
// transform. A butterfly block pairs u = data[j] with v = data[j + half];
//   forward: u += w v, then v += u
//   inverse: v += u, then u += w v
// Each kernel level (see field/mul_batch.h) computes the same function; the
// level in use is the one `kernel_level()` reports.

#include <cstddef>

#include "field/binary_field.h"

namespace morvat {

// A constant w = w0 + w1 t prepared for products v w, with t^2 = t + K:
//   (v w).c0 = w0 v0 + (K w1) v1,  (v w).c1 = w1 v0 + (w0 + w1) v1.
// The field order matches the lanes the wide kernels load: the multipliers of
// v as it stands (m00, m11), then those of v with its halves swapped.
struct alignas(64) B256Multiplier {
  B128 m00;  // w0
  B128 m11;  // w0 + w1
  B128 m01;  // K w1
  B128 m10;  // w1

  static B256Multiplier of(const B256& w);
};

// One run of butterfly blocks sharing a layer: block q (q < num_blocks)
// covers data[2 half q, 2 half (q + 1)) and uses the twiddle
//   w = (base + table[q].c0) + w1 t.
// Every twiddle of an additive-NTT layer has the same coefficient of t (the
// table and the basis lie in B128), so K w1 is formed once per layer.
struct ButterflyRun {
  B256* data = nullptr;
  size_t num_blocks = 0;
  size_t half = 0;
  const B256* table = nullptr;  // num_blocks entries; only c0 is read
  B128 base;
  B128 w1;
  B128 k_w1;  // K w1
};

void ntt_forward_run(const ButterflyRun& run);
void ntt_inverse_run(const ButterflyRun& run);

// acc[j] += w v[j] for j < n.
void b256_mul_const_add(B256* acc, const B256* v, size_t n, const B256& w);

namespace detail {

struct NttButterflyKernels {
  void (*forward_run)(const ButterflyRun&);
  void (*inverse_run)(const ButterflyRun&);
  void (*mul_const_add)(B256*, const B256*, size_t, const B256Multiplier&);
};

extern const NttButterflyKernels kNttButterflyPortable;
extern const NttButterflyKernels kNttButterflyPclmul;
extern const NttButterflyKernels kNttButterflyAvx2;
extern const NttButterflyKernels kNttButterflyAvx512;

}  // namespace detail
}  // namespace morvat
