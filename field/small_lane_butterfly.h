#pragma once

// Lane butterflies and products of the byte and 16-bit lane fields, B8 and
// B16: the hot loops of the univariate skip's lane drivers and column kernels
// over narrow lanes (16 B8 or 8 B16 elements per 128-bit word). The same
// operations for B32, B64 and B128 are in field/lane_ntt_butterfly.h. Every
// kernel level (field/dispatch.h) computes the same function.

#include <cstddef>
#include <cstdint>

#include "field/binary_field.h"
#include "field/lane_ntt_butterfly.h"

namespace morvat {

// Forward layer pass: block q of the run (2 half elements) takes the twiddle
// w = base + table[q]; every pair (u, v) at distance half becomes
// (u + w v, u + w v + v).
void lane_forward_run(const LaneRun<B8>& run);
void lane_forward_run(const LaneRun<B16>& run);

// Its inverse with the same twiddles: v += u, then u += w v.
void lane_inverse_run(const LaneRun<B8>& run);
void lane_inverse_run(const LaneRun<B16>& run);

// out[j] = a[j] b[j] for j < n; out may be a or b exactly.
void lane_mul(B8* out, const B8* a, const B8* b, size_t n);
void lane_mul(B16* out, const B16* a, const B16* b, size_t n);

// out[j] = a[j] + w b[j] for j < n; out may be a, but b overlaps neither.
void lane_mul_add(B8* out, const B8* a, const B8* b, size_t n, B8 w);
void lane_mul_add(B16* out, const B16* a, const B16* b, size_t n, B16 w);

// Products kept unreduced, for sums of many products: acc[j] += a[j] w as
// the 31-bit carry-less product, for j < n; then out[j] += acc[j] reduced
// modulo the B16 polynomial. Reduction is linear, so a sum of products pays
// one reduction a lane in place of one a product.
void lane_mul_acc_wide(uint32_t* acc, const B16* a, size_t n, B16 w);
void lane_add_reduced_wide(B16* out, const uint32_t* acc, size_t n);
// The same for count sources at once, one accumulator pass: acc[j] += the
// sum over t < count of a[t stride + j] w[t], unreduced, for j < n.
void lane_mul_acc_wide_many(uint32_t* acc, const B16* a, size_t stride, const B16* w, size_t count, size_t n);

namespace detail {

// The two above at the AVX2 level, on the first n - n % 16 lanes; the
// callers run the rest (and every lane below that level) one at a time.
void mul_acc_wide16_avx2(uint32_t* acc, const B16* a, size_t n, B16 w);
void add_reduced_wide16_avx2(B16* out, const uint32_t* acc, size_t n);
void mul_acc_wide_many16_avx2(uint32_t* acc, const B16* a, size_t stride, const B16* w, size_t count, size_t n);

template <class F>
struct SmallLaneSet {
  void (*forward_run)(const LaneRun<F>&);
  void (*inverse_run)(const LaneRun<F>&);
  void (*mul)(F*, const F*, const F*, size_t);
  void (*mul_add)(F*, const F*, const F*, size_t, F);
};

struct SmallLaneKernels {
  SmallLaneSet<B8> b8;
  SmallLaneSet<B16> b16;
};

extern const SmallLaneKernels kSmallLanePortable;
extern const SmallLaneKernels kSmallLanePclmul;
extern const SmallLaneKernels kSmallLaneAvx2;

// Residues modulo x^8 + x^4 + x^3 + x + 1 of n x^8 and n x^12 for a nibble n:
// a carry-less byte product reduces to its low byte plus one entry of each.
inline constexpr uint8_t kB8ReduceX8[16] = {0x00, 0x1b, 0x36, 0x2d, 0x6c, 0x77, 0x5a, 0x41,
                                            0xd8, 0xc3, 0xee, 0xf5, 0xb4, 0xaf, 0x82, 0x99};
inline constexpr uint8_t kB8ReduceX12[16] = {0x00, 0xab, 0x4d, 0xe6, 0x9a, 0x31, 0xd7, 0x7c,
                                             0x2f, 0x84, 0x62, 0xc9, 0xb5, 0x1e, 0xf8, 0x53};

constexpr uint8_t b8_reduce_nibbles(uint64_t p) {
  return static_cast<uint8_t>((p & 0xff) ^ kB8ReduceX8[(p >> 8) & 0xf] ^ kB8ReduceX12[(p >> 12) & 0xf]);
}

// Products without the carry-less instruction: the reference of the twins.
B8 lane_mul_portable(B8 a, B8 b);
B16 lane_mul_portable(B16 a, B16 b);

}  // namespace detail

// The B8 lane product of the skip: carry-less product, nibble-table reduction.
constexpr B8 b8_mul_nibble(B8 a, B8 b) { return {detail::b8_reduce_nibbles(clmul64(a.v, b.v).lo)}; }

}  // namespace morvat
