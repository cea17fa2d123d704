#include "field/small_lane_butterfly.h"

#include "field/dispatch.h"

namespace morvat {
namespace {

template <class F>
const detail::SmallLaneSet<F>& set_of();
template <>
const detail::SmallLaneSet<B8>& set_of<B8>() {
  return kernels().small_lane->b8;
}
template <>
const detail::SmallLaneSet<B16>& set_of<B16>() {
  return kernels().small_lane->b16;
}

template <class F>
void forward_of(const LaneRun<F>& run) {
  if (run.num_blocks != 0 && run.half != 0) set_of<F>().forward_run(run);
}
template <class F>
void inverse_of(const LaneRun<F>& run) {
  if (run.num_blocks != 0 && run.half != 0) set_of<F>().inverse_run(run);
}

}  // namespace

void lane_forward_run(const LaneRun<B8>& run) { forward_of(run); }
void lane_forward_run(const LaneRun<B16>& run) { forward_of(run); }
void lane_inverse_run(const LaneRun<B8>& run) { inverse_of(run); }
void lane_inverse_run(const LaneRun<B16>& run) { inverse_of(run); }

void lane_mul(B8* out, const B8* a, const B8* b, size_t n) {
  if (n != 0) set_of<B8>().mul(out, a, b, n);
}
void lane_mul(B16* out, const B16* a, const B16* b, size_t n) {
  if (n != 0) set_of<B16>().mul(out, a, b, n);
}
void lane_mul_add(B8* out, const B8* a, const B8* b, size_t n, B8 w) {
  if (n != 0) set_of<B8>().mul_add(out, a, b, n, w);
}
void lane_mul_add(B16* out, const B16* a, const B16* b, size_t n, B16 w) {
  if (n != 0) set_of<B16>().mul_add(out, a, b, n, w);
}

}  // namespace morvat
