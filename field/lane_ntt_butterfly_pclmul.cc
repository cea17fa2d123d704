#include "field/lane_ntt_butterfly.h"

// 128-bit PCLMULQDQ through the field types' own products, one element at a
// time.
namespace morvat::detail {
namespace {

template <class F>
void butterfly_pclmul(F* u, F* v, size_t n, F w) {
  for (size_t j = 0; j < n; ++j) {
    u[j] = u[j] + w * v[j];
    v[j] = v[j] + u[j];
  }
}

template <class F>
void run_pclmul(const LaneRun<F>& r) {
  for (size_t q = 0; q < r.num_blocks; ++q) {
    F* u = r.data + 2 * r.half * q;
    butterfly_pclmul(u, u + r.half, r.half, r.base + r.table[q]);
  }
}

template <class F>
void mul_add_pclmul(F* out, const F* a, const F* b, size_t n, F w) {
  for (size_t j = 0; j < n; ++j) out[j] = a[j] + w * b[j];
}

template <class F>
constexpr LaneKernelSet<F> set() {
  return {run_pclmul<F>, butterfly_pclmul<F>, mul_add_pclmul<F>};
}

}  // namespace

const LaneButterflyKernels kLaneButterflyPclmul = {set<B32>(), set<B64>(), set<B128>()};

}  // namespace morvat::detail
