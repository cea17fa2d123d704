/*
 * Applies forward and inverse butterflies and a constant multiply-add to B256 elements through one
 * 2x2 matrix product over B128, and publishes the three as a kernel table.
 */
#include "field/ntt_butterfly.h"

// The reference twin: no carry-less instruction, one element at a time.
namespace morvat::detail {
namespace {

inline B256 mul_by(const B256Multiplier& m, const B256& v) {
  return {b128_mul_portable(m.m00, v.c0) + b128_mul_portable(m.m01, v.c1),
          b128_mul_portable(m.m10, v.c0) + b128_mul_portable(m.m11, v.c1)};
}

template <bool Forward>
void run_portable(const ButterflyRun& r) {
  for (size_t q = 0; q < r.num_blocks; ++q) {
    // Only the c0 part of the twiddle changes from block to block; w1 and k_w1 are fixed for the
    // run.
    const B128 w0 = r.base + r.table[q].c0;
    const B256Multiplier m{w0, w0 + r.w1, r.k_w1, r.w1};
    B256* u = r.data + 2 * r.half * q;
    B256* v = u + r.half;
    for (size_t j = 0; j < r.half; ++j) {
      if constexpr (Forward) {
        u[j] += mul_by(m, v[j]);
        // Needs the updated u; the inverse undoes these two steps in the opposite order.
        v[j] += u[j];
      } else {
        v[j] += u[j];
        u[j] += mul_by(m, v[j]);
      }
    }
  }
}

void mul_const_add_portable(B256* acc, const B256* v, size_t n, const B256Multiplier& m) {
  for (size_t j = 0; j < n; ++j) acc[j] += mul_by(m, v[j]);
}

}  // namespace

const NttButterflyKernels kNttButterflyPortable = {run_portable<true>, run_portable<false>, mul_const_add_portable};

}  // namespace morvat::detail
