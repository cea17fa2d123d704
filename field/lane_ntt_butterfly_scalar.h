#pragma once

// The one-element-at-a-time lane kernels, over a product Mul (a callable
// Mul{}(w, v)): the portable and PCLMULQDQ levels differ only in it.

#include <cstddef>

#include "field/lane_ntt_butterfly.h"

namespace morvat::detail {

template <class F, class Mul>
struct ScalarLaneKernels {
  static void butterfly(F* u, F* v, size_t n, F w) {
    for (size_t j = 0; j < n; ++j) {
      u[j] = u[j] + Mul{}(w, v[j]);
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
    for (size_t j = 0; j < n; ++j) out[j] = a[j] + Mul{}(w, b[j]);
  }

  static constexpr LaneKernelSet<F> set() { return {run, butterfly, mul_add}; }
};

template <class Mul>
constexpr LaneButterflyKernels scalar_lane_kernels() {
  return {ScalarLaneKernels<B32, Mul>::set(), ScalarLaneKernels<B64, Mul>::set(),
          ScalarLaneKernels<B128, Mul>::set()};
}

}  // namespace morvat::detail
