/*
 * Plain C++ lane kernels for B32, B64 and B128, gathered into one constant table. A run hands each
 * block's two halves and its twiddle to the butterfly, which, like mul_add, gets its products from
 * lane_mul_portable.
 */
#include "field/lane_ntt_butterfly.h"

// The reference twin: bit-serial carry-less products, one element at a time.
namespace morvat::detail {

B32 lane_mul_portable(B32 a, B32 b) {
  uint64_t p = clmul64_portable(a.v, b.v).lo;
  // x^32 = x^7 + x^3 + x^2 + 1; the first fold leaves at most 6 bits above.
  for (int fold = 0; fold < 2; ++fold) p = (p & 0xffffffffull) ^ clmul64_portable(p >> 32, B32::kModulusLow).lo;
  return {static_cast<uint32_t>(p)};
}

B64 lane_mul_portable(B64 a, B64 b) {
  const U128 p = clmul64_portable(a.v, b.v);
  const U128 f = clmul64_portable(p.hi, B64::kModulusLow);
  // f has degree at most 62 + 4 = 66, so f.hi holds at most 3 bits and g stays below x^64; a third
  // fold would add nothing.
  const U128 g = clmul64_portable(f.hi, B64::kModulusLow);
  return {p.lo ^ f.lo ^ g.lo};
}

B128 lane_mul_portable(B128 a, B128 b) { return b128_mul_portable(a, b); }

namespace {

template <class F>
struct PortableLaneKernels {
  static void butterfly(F* u, F* v, size_t n, F w) {
    for (size_t j = 0; j < n; ++j) {
      u[j] = u[j] + lane_mul_portable(w, v[j]);
      // Reads the u[j] just written, so v becomes u + (w + 1) v in terms of the old values.
      v[j] = v[j] + u[j];
    }
  }

  static void run(const LaneRun<F>& r) {
    for (size_t q = 0; q < r.num_blocks; ++q) {
      F* u = r.data + 2 * r.half * q;
      butterfly(u, u + r.half, r.half, r.base + r.table[q]);
    }
  }

  static void mul_add(F* out, const F* a, const F* b, size_t n, F w) {
    for (size_t j = 0; j < n; ++j) out[j] = a[j] + lane_mul_portable(w, b[j]);
  }

  static constexpr LaneKernelSet<F> set() { return {run, butterfly, mul_add}; }
};

}  // namespace

const LaneButterflyKernels kLaneButterflyPortable = {
    PortableLaneKernels<B32>::set(), PortableLaneKernels<B64>::set(), PortableLaneKernels<B128>::set()};

}  // namespace morvat::detail
