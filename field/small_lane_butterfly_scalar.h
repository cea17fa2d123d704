/*
 * Implements the butterfly passes, products and multiply-add with plain loops, leaving the field
 * multiplication to the Mul type, and bundles them through set() for use in a kernel table.
 */
#pragma once

// The one-element-at-a-time B8 and B16 lane kernels over a product Mul.

#include <cstddef>

#include "field/small_lane_butterfly.h"

namespace morvat::detail {

// Mul is default-constructed for every product, so it has to be stateless.
template <class F, class Mul>
struct ScalarSmallLane {
  static void forward_run(const LaneRun<F>& r) {
    for (size_t q = 0; q < r.num_blocks; ++q) {
      F* u = r.data + 2 * r.half * q;
      F* v = u + r.half;
      const F w = r.base + r.table[q];
      for (size_t j = 0; j < r.half; ++j) {
        u[j] = u[j] + Mul{}(w, v[j]);
        // Reads the u just written; swapping these lines would compute a different transform.
        v[j] = v[j] + u[j];
      }
    }
  }
  static void inverse_run(const LaneRun<F>& r) {
    for (size_t q = 0; q < r.num_blocks; ++q) {
      F* u = r.data + 2 * r.half * q;
      F* v = u + r.half;
      const F w = r.base + r.table[q];
      for (size_t j = 0; j < r.half; ++j) {
        // Recovers the old v, which the next line multiplies by w to cancel the forward term.
        v[j] = v[j] + u[j];
        u[j] = u[j] + Mul{}(w, v[j]);
      }
    }
  }
  static void mul(F* out, const F* a, const F* b, size_t n) {
    for (size_t j = 0; j < n; ++j) out[j] = Mul{}(a[j], b[j]);
  }
  static void mul_add(F* out, const F* a, const F* b, size_t n, F w) {
    for (size_t j = 0; j < n; ++j) out[j] = a[j] + Mul{}(w, b[j]);
  }
  static constexpr SmallLaneSet<F> set() { return {forward_run, inverse_run, mul, mul_add}; }
};

}  // namespace morvat::detail
