// AVX2 twin of the lane butterflies: 256-bit VPCLMULQDQ on 8 B32, 4 B64 or 2
// B128 a register. A product takes one carry-less multiply per 64-bit lane of
// the operand; B32 and B64 reduce with shifts and XORs (their moduli have no
// term above x^7, so one fold of what overflows suffices; B64's second fold is
// a byte table read), B128 folds by 0x87
// with two more multiplies. Twiddles are one constant, or one per element for
// blocks narrower than a register. Entered only after
// cpu_features().has_avx2_kernels().

#include <immintrin.h>

#include <bit>
#include <cstring>

#include "field/clmul_avx2.h"
#include "field/lane_ntt_butterfly.h"
#include "platform/cpu_features.h"

MORVAT_BEGIN_AVX2_KERNELS

namespace morvat::detail {
namespace {

using avx2::load;
using avx2::store;
using avx2::x2;

inline __m256i mask_of(size_t lanes64) {
  const __m256i idx = _mm256_setr_epi64x(0, 1, 2, 3);
  return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(lanes64)), idx);
}
inline __m256i mask32_of(size_t lanes32) {
  const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(lanes32)), idx);
}

struct W32 {
  using F = B32;
  static constexpr size_t kLanes = 8;

  // The twiddles of the even and of the odd elements, one per 64-bit lane.
  struct Tw {
    __m256i e, o;
  };
  static __m256i low32() { return _mm256_set1_epi64x(0xffffffffll); }
  static Tw prep(__m256i t) { return {_mm256_and_si256(t, low32()), _mm256_srli_epi64(t, 32)}; }
  static Tw prep(F w) {
    const __m256i b = _mm256_set1_epi64x(static_cast<long long>(w.v));
    return {b, b};
  }

  static __m256i mul(__m256i v, const Tw& t) {
    const __m256i ve = _mm256_and_si256(v, low32()), vo = _mm256_srli_epi64(v, 32);
    // Products of elements 0, 1 (4, 5) side by side, then of 2, 3 (6, 7);
    // their low and high words, back in element order, are two in-lane
    // shuffles, so the reduction runs on 8 lanes at once.
    const __m256i a = _mm256_unpacklo_epi64(_mm256_clmulepi64_epi128(ve, t.e, 0x00),
                                            _mm256_clmulepi64_epi128(vo, t.o, 0x00));
    const __m256i b = _mm256_unpacklo_epi64(_mm256_clmulepi64_epi128(ve, t.e, 0x11),
                                            _mm256_clmulepi64_epi128(vo, t.o, 0x11));
    const __m256 af = _mm256_castsi256_ps(a), bf = _mm256_castsi256_ps(b);
    const __m256i lo = _mm256_castps_si256(_mm256_shuffle_ps(af, bf, 0x88));
    const __m256i hi = _mm256_castps_si256(_mm256_shuffle_ps(af, bf, 0xdd));
    // hi x^32 = hi (x^7 + x^3 + x^2 + 1); what that pushes past x^31 (hi >> 25,
    // >> 29, >> 30) comes back in the same way, and no further.
    const __m256i o = x2(_mm256_srli_epi32(hi, 25), x2(_mm256_srli_epi32(hi, 29), _mm256_srli_epi32(hi, 30)));
    const __m256i d = x2(hi, o);
    const __m256i s = x2(_mm256_slli_epi32(d, 2), x2(_mm256_slli_epi32(d, 3), _mm256_slli_epi32(d, 7)));
    return x2(x2(lo, d), s);
  }

  static __m256i bcast(F w) { return _mm256_set1_epi32(static_cast<int>(w.v)); }
  static __m256i load_n(const F* p, size_t n) { return _mm256_maskload_epi32(reinterpret_cast<const int*>(p), mask32_of(n)); }
  static void store_n(F* p, __m256i v, size_t n) { _mm256_maskstore_epi32(reinterpret_cast<int*>(p), mask32_of(n), v); }
};

struct W64 {
  using F = B64;
  static constexpr size_t kLanes = 4;

  struct Tw {
    __m256i t;
  };
  static Tw prep(__m256i t) { return {t}; }
  static Tw prep(F w) { return {_mm256_set1_epi64x(static_cast<long long>(w.v))}; }

  // The product's high word hi (degree 62 at most) comes back as hi x^64 =
  // hi (x + 1)(x^3 + 1). With g = hi (x + 1), which still fits 64 bits, that
  // is g + g x^3 below x^64 and t = g >> 61 above it, and t (x^4 + x^3 + x +
  // 1) (t < 8) is a byte table read: ten operations besides the multiplies
  // where folding by shifts alone took fifteen, and those, not the
  // multiplies, set the pace.
  static __m256i mul(__m256i v, const Tw& t) {
    const __m256i p0 = _mm256_clmulepi64_epi128(v, t.t, 0x00), p1 = _mm256_clmulepi64_epi128(v, t.t, 0x11);
    const __m256i hi = _mm256_unpackhi_epi64(p0, p1);
    const __m256i g = x2(hi, _mm256_add_epi64(hi, hi));
    const __m256i top = _mm256_shuffle_epi8(top_products(), _mm256_srli_epi64(g, 61));
    return x2(x2(_mm256_unpacklo_epi64(p0, p1), top), x2(g, _mm256_slli_epi64(g, 3)));
  }
  // t (x^4 + x^3 + x + 1) for t < 8 in byte t of each 128-bit lane; the bytes
  // of a word above its lowest index entry 0, which is 0.
  static __m256i top_products() {
    return _mm256_setr_epi8(0, 0x1b, 0x36, 0x2d, 0x6c, 0x77, 0x5a, 0x41, 0, 0, 0, 0, 0, 0, 0, 0,  //
                            0, 0x1b, 0x36, 0x2d, 0x6c, 0x77, 0x5a, 0x41, 0, 0, 0, 0, 0, 0, 0, 0);
  }

  static __m256i bcast(F w) { return _mm256_set1_epi64x(static_cast<long long>(w.v)); }
  static __m256i load_n(const F* p, size_t n) {
    return _mm256_maskload_epi64(reinterpret_cast<const long long*>(p), mask_of(n));
  }
  static void store_n(F* p, __m256i v, size_t n) {
    _mm256_maskstore_epi64(reinterpret_cast<long long*>(p), mask_of(n), v);
  }
};

struct W128 {
  using F = B128;
  static constexpr size_t kLanes = 2;

  using Tw = avx2::Op;
  static Tw prep(__m256i t) { return avx2::op(t); }
  static Tw prep(F w) { return avx2::op(bcast(w)); }

  static __m256i mul(__m256i v, const Tw& t) { return avx2::mul(avx2::op(v), t); }

  // From the words, not through memory: a twiddle summed in words and read
  // back as one vector would stall on store forwarding in every block.
  static __m256i bcast(F w) {
    return _mm256_broadcastsi128_si256(_mm_set_epi64x(static_cast<long long>(w.hi), static_cast<long long>(w.lo)));
  }
  static __m256i load_n(const F* p, size_t n) {
    return _mm256_maskload_epi64(reinterpret_cast<const long long*>(p), mask_of(2 * n));
  }
  static void store_n(F* p, __m256i v, size_t n) {
    _mm256_maskstore_epi64(reinterpret_cast<long long*>(p), mask_of(2 * n), v);
  }
};

// Inlined into the per-block loops too: a call a block costs as much as the
// block's products when blocks are a few registers long.
template <class T>
[[gnu::always_inline]] inline void butterfly_tw(typename T::F* u, typename T::F* v, size_t n,
                                                const typename T::Tw& t) {
  constexpr size_t L = T::kLanes;
  size_t j = 0;
  // Four independent registers in flight hide the products' latency.
  for (; j + 4 * L <= n; j += 4 * L) {
    __m256i u0 = load(u + j), u1 = load(u + j + L), u2 = load(u + j + 2 * L), u3 = load(u + j + 3 * L);
    const __m256i v0 = load(v + j), v1 = load(v + j + L), v2 = load(v + j + 2 * L), v3 = load(v + j + 3 * L);
    u0 = x2(u0, T::mul(v0, t));
    u1 = x2(u1, T::mul(v1, t));
    u2 = x2(u2, T::mul(v2, t));
    u3 = x2(u3, T::mul(v3, t));
    store(u + j, u0);
    store(u + j + L, u1);
    store(u + j + 2 * L, u2);
    store(u + j + 3 * L, u3);
    store(v + j, x2(v0, u0));
    store(v + j + L, x2(v1, u1));
    store(v + j + 2 * L, x2(v2, u2));
    store(v + j + 3 * L, x2(v3, u3));
  }
  for (; j + L <= n; j += L) {
    const __m256i v0 = load(v + j);
    const __m256i u0 = x2(load(u + j), T::mul(v0, t));
    store(u + j, u0);
    store(v + j, x2(v0, u0));
  }
  if (j < n) {
    const size_t r = n - j;
    const __m256i v0 = T::load_n(v + j, r);
    const __m256i u0 = x2(T::load_n(u + j, r), T::mul(v0, t));
    T::store_n(u + j, u0, r);
    T::store_n(v + j, x2(v0, u0), r);
  }
}

template <class T>
void butterfly(typename T::F* u, typename T::F* v, size_t n, typename T::F w) {
  butterfly_tw<T>(u, v, n, T::prep(w));
}

// Every block through the inlined butterfly, its twiddle prepared in place.
template <class T>
void run_blocks(const LaneRun<typename T::F>& r) {
  using F = typename T::F;
  const size_t h = r.half;
  for (size_t q = 0; q < r.num_blocks; ++q) {
    F* u = r.data + 2 * h * q;
    butterfly_tw<T>(u, u + h, h, T::prep(r.base + r.table[q]));
  }
}

template <class T>
void mul_add(typename T::F* out, const typename T::F* a, const typename T::F* b, size_t n, typename T::F w) {
  constexpr size_t L = T::kLanes;
  const typename T::Tw t = T::prep(w);
  size_t j = 0;
  for (; j + 4 * L <= n; j += 4 * L) {
    const __m256i p0 = T::mul(load(b + j), t), p1 = T::mul(load(b + j + L), t);
    const __m256i p2 = T::mul(load(b + j + 2 * L), t), p3 = T::mul(load(b + j + 3 * L), t);
    store(out + j, x2(load(a + j), p0));
    store(out + j + L, x2(load(a + j + L), p1));
    store(out + j + 2 * L, x2(load(a + j + 2 * L), p2));
    store(out + j + 3 * L, x2(load(a + j + 3 * L), p3));
  }
  for (; j + L <= n; j += L) store(out + j, x2(load(a + j), T::mul(load(b + j), t)));
  if (j < n) {
    const size_t r = n - j;
    T::store_n(out + j, x2(T::load_n(a + j, r), T::mul(T::load_n(b + j, r), t)), r);
  }
}

// Blocks of one or two registers: too short for the per-block loop to hide
// its latency, so four registers of consecutive blocks go through at once,
// each with its block's twiddle.
template <class T, size_t PerBlock>
void run_short(const LaneRun<typename T::F>& r) {
  using F = typename T::F;
  constexpr size_t L = T::kLanes, h = PerBlock * L, B = 4 / PerBlock;  // blocks per iteration
  size_t q = 0;
  for (; q + B <= r.num_blocks; q += B) {
    F* p = r.data + 2 * h * q;
    typename T::Tw t[B];
#pragma GCC unroll 4
    for (size_t b = 0; b < B; ++b) t[b] = T::prep(r.base + r.table[q + b]);
    __m256i u[4], v[4];
#pragma GCC unroll 4
    for (size_t k = 0; k < 4; ++k) {
      F* pk = p + 2 * h * (k / PerBlock) + (k % PerBlock) * L;
      u[k] = load(pk);
      v[k] = load(pk + h);
    }
#pragma GCC unroll 4
    for (size_t k = 0; k < 4; ++k) {
      F* pk = p + 2 * h * (k / PerBlock) + (k % PerBlock) * L;
      u[k] = x2(u[k], T::mul(v[k], t[k / PerBlock]));
      store(pk, u[k]);
      store(pk + h, x2(v[k], u[k]));
    }
  }
  for (; q < r.num_blocks; ++q) {
    F* u = r.data + 2 * h * q;
    butterfly<T>(u, u + h, h, r.base + r.table[q]);
  }
}

// Blocks narrower than a register (half h = L/2, L/4, ...): two registers
// hold 2L/(2h) whole blocks; shuffles gather their lower halves into u and
// upper halves into v (in some order of the blocks), each element gets its
// block's twiddle in the same order, and the inverse shuffles put them back.
// Layout of one step per field and h, with block b's elements written b:
//   B32  h = 1: x = b0 b0' b1 b1' ..., u = shuffle_ps 0x88 (blocks 0 1 4 5 | 2 3 6 7)
//   B32  h = 2: u = unpacklo64 (blocks 0 0 2 2 | 1 1 3 3)
//   B32  h = 4, B64 h = 2, B128 h = 1: u = the low lanes of x0 and x1
//   B64  h = 1: u = unpacklo64 (blocks 0 2 | 1 3)
struct Narrow32 {
  static __m256i u_of(size_t h, __m256i x0, __m256i x1) {
    if (h == 1) return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(x0), _mm256_castsi256_ps(x1), 0x88));
    if (h == 2) return _mm256_unpacklo_epi64(x0, x1);
    return _mm256_permute2x128_si256(x0, x1, 0x20);
  }
  static __m256i v_of(size_t h, __m256i x0, __m256i x1) {
    if (h == 1) return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(x0), _mm256_castsi256_ps(x1), 0xdd));
    if (h == 2) return _mm256_unpackhi_epi64(x0, x1);
    return _mm256_permute2x128_si256(x0, x1, 0x31);
  }
  static void back(size_t h, __m256i u, __m256i v, __m256i& x0, __m256i& x1) {
    if (h == 1) {
      x0 = _mm256_castps_si256(_mm256_unpacklo_ps(_mm256_castsi256_ps(u), _mm256_castsi256_ps(v)));
      x1 = _mm256_castps_si256(_mm256_unpackhi_ps(_mm256_castsi256_ps(u), _mm256_castsi256_ps(v)));
    } else if (h == 2) {
      x0 = _mm256_unpacklo_epi64(u, v);
      x1 = _mm256_unpackhi_epi64(u, v);
    } else {
      x0 = _mm256_permute2x128_si256(u, v, 0x20);
      x1 = _mm256_permute2x128_si256(u, v, 0x31);
    }
  }
  // Element k of u belongs to block index(h)[k] of the step.
  static __m256i twiddle_index(size_t h) {
    if (h == 1) return _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    if (h == 2) return _mm256_setr_epi32(0, 0, 2, 2, 1, 1, 3, 3);
    return _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  }
};

struct Narrow64 {
  static __m256i u_of(size_t h, __m256i x0, __m256i x1) {
    return h == 1 ? _mm256_unpacklo_epi64(x0, x1) : _mm256_permute2x128_si256(x0, x1, 0x20);
  }
  static __m256i v_of(size_t h, __m256i x0, __m256i x1) {
    return h == 1 ? _mm256_unpackhi_epi64(x0, x1) : _mm256_permute2x128_si256(x0, x1, 0x31);
  }
  static void back(size_t h, __m256i u, __m256i v, __m256i& x0, __m256i& x1) {
    if (h == 1) {
      x0 = _mm256_unpacklo_epi64(u, v);
      x1 = _mm256_unpackhi_epi64(u, v);
    } else {
      x0 = _mm256_permute2x128_si256(u, v, 0x20);
      x1 = _mm256_permute2x128_si256(u, v, 0x31);
    }
  }
  // In 32-bit index pairs, for the one cross-lane permute AVX2 has.
  static __m256i twiddle_index(size_t h) {
    return h == 1 ? _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7) : _mm256_setr_epi32(0, 1, 0, 1, 2, 3, 2, 3);
  }
};

// h = 1 only: the lane moves of Narrow64's h = 2, one twiddle a lane.
struct Narrow128 : Narrow64 {
  static __m256i twiddle_index(size_t) { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }
};

template <class T>
struct NarrowOf;
template <>
struct NarrowOf<W32> {
  using N = Narrow32;
  static size_t index_h(size_t h) { return h; }
};
template <>
struct NarrowOf<W64> {
  using N = Narrow64;
  static size_t index_h(size_t h) { return h; }
};
template <>
struct NarrowOf<W128> {
  using N = Narrow128;
  static size_t index_h(size_t) { return 2; }  // the lane moves of B64 h = 2
};

// The twiddles of one step, group entries of `bytes` in all (4 .. 32): plain
// loads of exactly those bytes, not a masked load.
inline __m256i load_group(const void* p, size_t bytes) {
  switch (bytes) {
    case 32:
      return load(p);
    case 16:
      return _mm256_zextsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(p)));
    case 8:
      return _mm256_zextsi128_si256(_mm_loadl_epi64(static_cast<const __m128i*>(p)));
    default: {
      int v;
      std::memcpy(&v, p, 4);
      return _mm256_zextsi128_si256(_mm_cvtsi32_si128(v));
    }
  }
}

template <class T>
void run_narrow(const LaneRun<typename T::F>& r) {
  using F = typename T::F;
  using N = typename NarrowOf<T>::N;
  constexpr size_t L = T::kLanes;
  const size_t h = r.half;
  const size_t hn = NarrowOf<T>::index_h(h);
  const size_t group = L / h;  // blocks per step
  const __m256i base = T::bcast(r.base);
  const __m256i index = N::twiddle_index(hn);
  const auto step = [&](F* p, const F* tw) {
    const __m256i x0 = load(p), x1 = load(p + L);
    __m256i u = N::u_of(hn, x0, x1), v = N::v_of(hn, x0, x1);
    // The step's group twiddles, spread to the elements of their blocks.
    const __m256i t = x2(_mm256_permutevar8x32_epi32(load_group(tw, group * sizeof(F)), index), base);
    u = x2(u, T::mul(v, T::prep(t)));
    v = x2(v, u);
    __m256i y0, y1;
    N::back(hn, u, v, y0, y1);
    store(p, y0);
    store(p + L, y1);
  };
  size_t q = 0;
  for (; q + 2 * group <= r.num_blocks; q += 2 * group) {
    step(r.data + 2 * h * q, r.table + q);
    step(r.data + 2 * h * (q + group), r.table + q + group);
  }
  for (; q + group <= r.num_blocks; q += group) step(r.data + 2 * h * q, r.table + q);
  for (; q < r.num_blocks; ++q) {
    F* u = r.data + 2 * h * q;
    butterfly<T>(u, u + h, h, r.base + r.table[q]);
  }
}

template <class T>
void run(const LaneRun<typename T::F>& r) {
  constexpr size_t L = T::kLanes;
  const size_t h = r.half;
  if (h == L) return run_short<T, 1>(r);
  if (h == 2 * L) return run_short<T, 2>(r);
  if (h < L && std::has_single_bit(h)) return run_narrow<T>(r);
  run_blocks<T>(r);
}

template <class T>
constexpr LaneKernelSet<typename T::F> set() {
  return {run<T>, butterfly<T>, mul_add<T>};
}

}  // namespace

const LaneButterflyKernels kLaneButterflyAvx2 = {set<W32>(), set<W64>(), set<W128>()};

}  // namespace morvat::detail

MORVAT_END_AVX2_KERNELS
