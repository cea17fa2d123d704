// AVX2 twin of the B256 butterflies: 256-bit VPCLMULQDQ on two butterflies at
// once, their c0 halves in one register and their c1 halves in another. A
// product by the twiddle is three Karatsuba products and two reductions
// (13 carry-less multiplies for two elements), the fewest of the forms tried;
// the lane permutes that split and merge the halves run beside them.
// Entered only after cpu_features().has_avx2_kernels().

#include <immintrin.h>

#include "field/clmul_avx2.h"
#include "field/ntt_butterfly.h"
#include "platform/cpu_features.h"

MORVAT_BEGIN_AVX2_KERNELS

namespace morvat::detail {
namespace {

using namespace avx2;

// A twiddle: its three product operands (w0 per lane; K w1 shared by the run).
struct Twiddle {
  Op w0, w01;
};

template <bool Forward>
inline void butterfly(const Twiddle& w, const Op& kw1, __m256i& u0, __m256i& u1, __m256i& v0, __m256i& v1) {
  __m256i p0, p1;
  if constexpr (Forward) {
    mul_by(w.w0, kw1, w.w01, v0, v1, p0, p1);
    u0 = x2(u0, p0);
    u1 = x2(u1, p1);
    v0 = x2(v0, u0);
    v1 = x2(v1, u1);
  } else {
    v0 = x2(v0, u0);
    v1 = x2(v1, u1);
    mul_by(w.w0, kw1, w.w01, v0, v1, p0, p1);
    u0 = x2(u0, p0);
    u1 = x2(u1, p1);
  }
}

// The pair (u[j], u[j + 1]) with (v[j], v[j + 1]), one twiddle.
template <bool Forward>
inline void butterfly_pair(const Twiddle& w, const Op& kw1, B256* u, B256* v) {
  __m256i u0, u1, v0, v1;
  split(u, u0, u1);
  split(v, v0, v1);
  butterfly<Forward>(w, kw1, u0, u1, v0, v1);
  merge(u, u0, u1);
  merge(v, v0, v1);
}

// One element in the low lanes.
template <bool Forward>
inline void butterfly_one(const Twiddle& w, const Op& kw1, B256& u, B256& v) {
  __m256i u0 = low_lane(u.c0), u1 = low_lane(u.c1), v0 = low_lane(v.c0), v1 = low_lane(v.c1);
  butterfly<Forward>(w, kw1, u0, u1, v0, v1);
  store_low_lane(u.c0, u0);
  store_low_lane(u.c1, u1);
  store_low_lane(v.c0, v0);
  store_low_lane(v.c1, v1);
}

// Twiddles w0 (per lane) with the run's shared w1.
inline Twiddle twiddle(__m256i w0, __m256i w1) { return {op(w0), op(x2(w0, w1))}; }

template <bool Forward>
void run_avx2(const ButterflyRun& r) {
  const __m256i w1 = bcast(r.w1), base = bcast(r.base);
  const Op kw1 = op(bcast(r.k_w1));
  B256* data = r.data;
  const size_t h = r.half;

  size_t q0 = 0;
  if (h <= 4) {
    // Short blocks, two at once: lane 0 holds block q, lane 1 block q + 1, so
    // one twiddle register serves both and enough products are in flight.
    for (; q0 + 2 <= r.num_blocks; q0 += 2) {
      const __m256i t = _mm256_permute2x128_si256(load(r.table + q0), load(r.table + q0 + 1), 0x20);
      const Twiddle w = twiddle(x2(t, base), w1);
      B256* pu = data + 2 * h * q0;
      B256* pv = pu + h;
      for (size_t j = 0; j < h; ++j) {
        const __m256i xu = load(pu + j), yu = load(pu + 2 * h + j);
        const __m256i xv = load(pv + j), yv = load(pv + 2 * h + j);
        __m256i u0 = _mm256_permute2x128_si256(xu, yu, 0x20), u1 = _mm256_permute2x128_si256(xu, yu, 0x31);
        __m256i v0 = _mm256_permute2x128_si256(xv, yv, 0x20), v1 = _mm256_permute2x128_si256(xv, yv, 0x31);
        butterfly<Forward>(w, kw1, u0, u1, v0, v1);
        store(pu + j, _mm256_permute2x128_si256(u0, u1, 0x20));
        store(pu + 2 * h + j, _mm256_permute2x128_si256(u0, u1, 0x31));
        store(pv + j, _mm256_permute2x128_si256(v0, v1, 0x20));
        store(pv + 2 * h + j, _mm256_permute2x128_si256(v0, v1, 0x31));
      }
    }
  }
  for (size_t q = q0; q < r.num_blocks; ++q) {
    // Vector loads only: a B128 sum built in words and read back as a vector
    // would stall on store forwarding in every block.
    const Twiddle w = twiddle(x2(bcast(r.table[q].c0), base), w1);
    B256* pu = data + 2 * h * q;
    B256* pv = pu + h;
    size_t j = 0;
    // Two pairs in flight hide the product's latency.
    for (; j + 4 <= h; j += 4) {
      __m256i a0, a1, b0, b1, c0, c1, d0, d1;
      split(pu + j, a0, a1);
      split(pv + j, b0, b1);
      split(pu + j + 2, c0, c1);
      split(pv + j + 2, d0, d1);
      butterfly<Forward>(w, kw1, a0, a1, b0, b1);
      butterfly<Forward>(w, kw1, c0, c1, d0, d1);
      merge(pu + j, a0, a1);
      merge(pv + j, b0, b1);
      merge(pu + j + 2, c0, c1);
      merge(pv + j + 2, d0, d1);
    }
    for (; j + 2 <= h; j += 2) butterfly_pair<Forward>(w, kw1, pu + j, pv + j);
    if (j < h) butterfly_one<Forward>(w, kw1, pu[j], pv[j]);
  }
}

void mul_const_add_avx2(B256* acc, const B256* v, size_t n, const B256Multiplier& m) {
  // m00 = w0, m11 = w0 + w1, m01 = K w1.
  const Op w0 = op(bcast(m.m00)), kw1 = op(bcast(m.m01)), w01 = op(bcast(m.m11));
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    __m256i a0, a1, b0, b1, p0, p1, q0, q1, c0, c1, d0, d1;
    split(v + j, a0, a1);
    split(v + j + 2, b0, b1);
    split(acc + j, c0, c1);
    split(acc + j + 2, d0, d1);
    mul_by(w0, kw1, w01, a0, a1, p0, p1);
    mul_by(w0, kw1, w01, b0, b1, q0, q1);
    merge(acc + j, x2(c0, p0), x2(c1, p1));
    merge(acc + j + 2, x2(d0, q0), x2(d1, q1));
  }
  for (; j + 2 <= n; j += 2) {
    __m256i a0, a1, p0, p1, c0, c1;
    split(v + j, a0, a1);
    split(acc + j, c0, c1);
    mul_by(w0, kw1, w01, a0, a1, p0, p1);
    merge(acc + j, x2(c0, p0), x2(c1, p1));
  }
  if (j < n) {
    __m256i p0, p1;
    mul_by(w0, kw1, w01, low_lane(v[j].c0), low_lane(v[j].c1), p0, p1);
    store_low_lane(acc[j].c0, x2(low_lane(acc[j].c0), p0));
    store_low_lane(acc[j].c1, x2(low_lane(acc[j].c1), p1));
  }
}

}  // namespace

const NttButterflyKernels kNttButterflyAvx2 = {run_avx2<true>, run_avx2<false>, mul_const_add_avx2};

}  // namespace morvat::detail

MORVAT_END_AVX2_KERNELS
