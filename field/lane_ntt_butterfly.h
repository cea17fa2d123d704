#pragma once

// Batch butterflies of the lane NTTs over B32, B64 and B128: the hot loops of
// the lane schedules and of the query-position transform. A butterfly pairs
// u = data[j] with v = data[j + half] and computes u += w v, then v += u.
// Every kernel level (field/dispatch.h) computes the same function; the level
// in use is the one `kernel_level()` reports.

#include <cstddef>

#include "field/binary_field.h"

namespace morvat {

// One run of butterfly blocks of one layer: block q (q < num_blocks) covers
// data[2 half q, 2 half (q + 1)) and uses the twiddle base + table[q].
template <class F>
struct LaneRun {
  F* data = nullptr;
  size_t num_blocks = 0;
  size_t half = 0;
  const F* table = nullptr;  // num_blocks entries
  F base{};
};

void lane_forward_run(const LaneRun<B32>& run);
void lane_forward_run(const LaneRun<B64>& run);
void lane_forward_run(const LaneRun<B128>& run);

// u[j] += w v[j], then v[j] += u[j], for j < n; u and v do not overlap.
void lane_butterfly(B32* u, B32* v, size_t n, B32 w);
void lane_butterfly(B64* u, B64* v, size_t n, B64 w);
void lane_butterfly(B128* u, B128* v, size_t n, B128 w);

// out[j] = a[j] + w b[j] for j < n; out may be a itself, but b overlaps
// neither.
void lane_mul_add(B32* out, const B32* a, const B32* b, size_t n, B32 w);
void lane_mul_add(B64* out, const B64* a, const B64* b, size_t n, B64 w);
void lane_mul_add(B128* out, const B128* a, const B128* b, size_t n, B128 w);

// acc[j] += a[j] for j < n.
template <class F>
inline void lane_add(F* acc, const F* a, size_t n) {
  for (size_t j = 0; j < n; ++j) acc[j] = acc[j] + a[j];
}

namespace detail {

template <class F>
struct LaneKernelSet {
  void (*run)(const LaneRun<F>&);
  void (*butterfly)(F*, F*, size_t, F);
  void (*mul_add)(F*, const F*, const F*, size_t, F);
};

struct LaneButterflyKernels {
  LaneKernelSet<B32> b32;
  LaneKernelSet<B64> b64;
  LaneKernelSet<B128> b128;
};

extern const LaneButterflyKernels kLaneButterflyPortable;
extern const LaneButterflyKernels kLaneButterflyPclmul;
extern const LaneButterflyKernels kLaneButterflyAvx2;
extern const LaneButterflyKernels kLaneButterflyAvx512;

// Products without the carry-less instruction: the reference of the twins.
B32 lane_mul_portable(B32 a, B32 b);
B64 lane_mul_portable(B64 a, B64 b);
B128 lane_mul_portable(B128 a, B128 b);

}  // namespace detail
}  // namespace morvat
