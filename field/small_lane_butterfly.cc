/*
 * Routes narrow-lane butterflies and products to the kernel set that kernels() supplies, skipping
 * the call when there is nothing to do. Unreduced 16-bit products go another way: an AVX2 routine
 * takes whole groups of 16 lanes when the level allows, and a bitwise loop takes the rest. Their
 * accumulators stay unreduced until lane_add_reduced_wide folds them into B16 values, so that call
 * comes after the accumulating ones.
 */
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

namespace {

// The carry-less product of two 16-bit polynomials, bit by bit.
uint32_t clmul16_portable(uint16_t a, uint16_t b) {
  uint32_t r = 0;
  // Partial products are joined by XOR, so nothing carries: a = b = 3 gives 3 ^ 6 = 5, and the top
  // bit is at most bit 30.
  for (unsigned i = 0; i < 16; ++i) r ^= ((b >> i) & 1u) ? uint32_t{a} << i : 0u;
  return r;
}

// Reduction modulo x^16 + x^5 + x^3 + x + 1 (low part 0x2b): two folds.
uint16_t reduce16_portable(uint32_t p) {
  for (int round = 0; round < 2; ++round) {
    const uint32_t h = p >> 16;
    // The shifts 0, 1, 3 and 5 are the set bits of 0x2b, so p = 0x10000 becomes 0x2b. The first
    // fold can reach past bit 15; the second then has an h below 32 and ends within 16 bits.
    p = (p & 0xffffu) ^ h ^ (h << 1) ^ (h << 3) ^ (h << 5);
  }
  return static_cast<uint16_t>(p);
}

bool wide_avx2() { return kernels().level >= KernelLevel::Avx2; }

}  // namespace

void lane_mul_acc_wide(uint32_t* acc, const B16* a, size_t n, B16 w) {
  size_t j = 0;
  if (wide_avx2()) {
    // The largest multiple of 16: n = 37 gives 32 vector lanes and leaves 5 for the loop below.
    j = n - n % 16;
    if (j != 0) detail::mul_acc_wide16_avx2(acc, a, j, w);
  }
  for (; j < n; ++j) acc[j] ^= clmul16_portable(a[j].v, w.v);
}

void lane_mul_acc_wide_many(uint32_t* acc, const B16* a, size_t stride, const B16* w, size_t count, size_t n) {
  size_t j = 0;
  if (wide_avx2()) {
    j = n - n % 16;
    if (j != 0 && count != 0) detail::mul_acc_wide_many16_avx2(acc, a, stride, w, count, j);
  }
  // Each source resumes at the same lane j, which is 0 when the vector path was not taken.
  for (size_t t = 0; t < count; ++t)
    for (size_t i = j; i < n; ++i) acc[i] ^= clmul16_portable(a[t * stride + i].v, w[t].v);
}

void lane_add_reduced_wide(B16* out, const uint32_t* acc, size_t n) {
  size_t j = 0;
  if (wide_avx2()) {
    j = n - n % 16;
    if (j != 0) detail::add_reduced_wide16_avx2(out, acc, j);
  }
  for (; j < n; ++j) out[j] = out[j] + B16{reduce16_portable(acc[j])};
}

}  // namespace morvat
