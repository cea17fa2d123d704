/*
 * Routes the overloads for B32, B64 and B128 to the kernel table that kernels() supplies. The
 * argument type picks the field, a shared template drops empty work, and set_of selects that
 * field's member of the table, looked up anew on each call.
 */
#include "field/lane_ntt_butterfly.h"

#include "field/dispatch.h"

namespace morvat {
namespace {

// Left without a body, so a field lacking a specialization below fails to build.
template <class F>
const detail::LaneKernelSet<F>& set_of();
template <>
const detail::LaneKernelSet<B32>& set_of<B32>() {
  return kernels().lane_butterfly->b32;
}
template <>
const detail::LaneKernelSet<B64>& set_of<B64>() {
  return kernels().lane_butterfly->b64;
}
template <>
const detail::LaneKernelSet<B128>& set_of<B128>() {
  return kernels().lane_butterfly->b128;
}

template <class F>
void run_of(const LaneRun<F>& run) {
  // A zero half must stop here: the AVX-512 run divides by it when building its index vectors.
  if (run.num_blocks == 0 || run.half == 0) return;
  set_of<F>().run(run);
}

template <class F>
void butterfly_of(F* u, F* v, size_t n, F w) {
  // With n == 0 neither pointer is read, so both may be null.
  if (n != 0) set_of<F>().butterfly(u, v, n, w);
}

template <class F>
void mul_add_of(F* out, const F* a, const F* b, size_t n, F w) {
  if (n != 0) set_of<F>().mul_add(out, a, b, n, w);
}

}  // namespace

// With half = 4 and num_blocks = 3, a run rewrites 2 * 4 * 3 = 24 elements and reads table[0] to
// table[2].
void lane_forward_run(const LaneRun<B32>& run) { run_of(run); }
void lane_forward_run(const LaneRun<B64>& run) { run_of(run); }
void lane_forward_run(const LaneRun<B128>& run) { run_of(run); }

void lane_butterfly(B32* u, B32* v, size_t n, B32 w) { butterfly_of(u, v, n, w); }
void lane_butterfly(B64* u, B64* v, size_t n, B64 w) { butterfly_of(u, v, n, w); }
void lane_butterfly(B128* u, B128* v, size_t n, B128 w) { butterfly_of(u, v, n, w); }

void lane_mul_add(B32* out, const B32* a, const B32* b, size_t n, B32 w) { mul_add_of(out, a, b, n, w); }
void lane_mul_add(B64* out, const B64* a, const B64* b, size_t n, B64 w) { mul_add_of(out, a, b, n, w); }
void lane_mul_add(B128* out, const B128* a, const B128* b, size_t n, B128 w) { mul_add_of(out, a, b, n, w); }

}  // namespace morvat
