// 128-bit PCLMULQDQ twin of the lane butterflies: 4 B32, 2 B64 or 1 B128 a
// register, four registers in flight. A product takes one carry-less multiply
// per 64-bit lane of the operand; B32 and B64 reduce with shifts and XORs
// (their moduli have no term above x^7, so one fold of what overflows
// suffices; B64's second fold is a byte table read), B128 is Karatsuba with
// the twiddle folded once and two more multiplies by 0x87. Blocks narrower than a register regroup their halves
// with shuffles and take one twiddle per element.

#include <smmintrin.h>
#include <tmmintrin.h>
#include <wmmintrin.h>

#include <bit>

#include "field/lane_ntt_butterfly.h"

namespace morvat::detail {
namespace {

inline __m128i x2(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

struct W32 {
  using F = B32;
  static constexpr size_t kLanes = 4;

  // The twiddles of the even and of the odd elements, one per 64-bit lane.
  struct Tw {
    __m128i e, o;
  };
  static __m128i low32() { return _mm_set1_epi64x(0xffffffffll); }
  static Tw prep(__m128i t) { return {_mm_and_si128(t, low32()), _mm_srli_epi64(t, 32)}; }
  static Tw prep(F w) {
    const __m128i b = _mm_set1_epi64x(static_cast<long long>(w.v));
    return {b, b};
  }

  static __m128i mul(__m128i v, const Tw& t) {
    const __m128i ve = _mm_and_si128(v, low32()), vo = _mm_srli_epi64(v, 32);
    // Products of elements 0, 1 side by side, then of 2, 3; their low and
    // high words, back in element order, are two shuffles.
    const __m128i a = _mm_unpacklo_epi64(_mm_clmulepi64_si128(ve, t.e, 0x00), _mm_clmulepi64_si128(vo, t.o, 0x00));
    const __m128i b = _mm_unpacklo_epi64(_mm_clmulepi64_si128(ve, t.e, 0x11), _mm_clmulepi64_si128(vo, t.o, 0x11));
    const __m128 af = _mm_castsi128_ps(a), bf = _mm_castsi128_ps(b);
    const __m128i lo = _mm_castps_si128(_mm_shuffle_ps(af, bf, 0x88));
    const __m128i hi = _mm_castps_si128(_mm_shuffle_ps(af, bf, 0xdd));
    // hi x^32 = hi (x^7 + x^3 + x^2 + 1); what that pushes past x^31 comes
    // back in the same way, and no further.
    const __m128i o = x2(_mm_srli_epi32(hi, 25), x2(_mm_srli_epi32(hi, 29), _mm_srli_epi32(hi, 30)));
    const __m128i d = x2(hi, o);
    const __m128i s = x2(_mm_slli_epi32(d, 2), x2(_mm_slli_epi32(d, 3), _mm_slli_epi32(d, 7)));
    return x2(x2(lo, d), s);
  }

  static __m128i bcast(F w) { return _mm_set1_epi32(static_cast<int>(w.v)); }
};

struct W64 {
  using F = B64;
  static constexpr size_t kLanes = 2;

  struct Tw {
    __m128i t;
  };
  static Tw prep(__m128i t) { return {t}; }
  static Tw prep(F w) { return {_mm_set1_epi64x(static_cast<long long>(w.v))}; }

  // hi x^64 = hi (x + 1)(x^3 + 1): g = hi (x + 1) fits 64 bits (hi is of
  // degree 62 at most), g + g x^3 is the part below x^64 and t = g >> 61 the
  // part above, which comes back as t (x^4 + x^3 + x + 1), a byte table read
  // (t < 8): fewer shifts and shuffles than folding by shifts alone.
  static __m128i mul(__m128i v, const Tw& t) {
    const __m128i p0 = _mm_clmulepi64_si128(v, t.t, 0x00), p1 = _mm_clmulepi64_si128(v, t.t, 0x11);
    const __m128i hi = _mm_unpackhi_epi64(p0, p1);
    const __m128i g = x2(hi, _mm_add_epi64(hi, hi));
    const __m128i tops = _mm_setr_epi8(0, 0x1b, 0x36, 0x2d, 0x6c, 0x77, 0x5a, 0x41, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i top = _mm_shuffle_epi8(tops, _mm_srli_epi64(g, 61));
    return x2(x2(_mm_unpacklo_epi64(p0, p1), top), x2(g, _mm_slli_epi64(g, 3)));
  }

  static __m128i bcast(F w) { return _mm_set1_epi64x(static_cast<long long>(w.v)); }
};

struct W128 {
  using F = B128;
  static constexpr size_t kLanes = 1;

  // The twiddle and its folded form (low qword lo ^ hi).
  struct Tw {
    __m128i t, f;
  };
  static __m128i fold(__m128i x) { return x2(x, _mm_srli_si128(x, 8)); }
  static Tw prep(__m128i t) { return {t, fold(t)}; }
  static Tw prep(F w) { return prep(bcast(w)); }

  static __m128i mul(__m128i v, const Tw& t) {
    const __m128i l = _mm_clmulepi64_si128(v, t.t, 0x00), h = _mm_clmulepi64_si128(v, t.t, 0x11);
    const __m128i m = x2(_mm_clmulepi64_si128(fold(v), t.f, 0x00), x2(l, h));
    return reduce256_pclmul(x2(l, _mm_slli_si128(m, 8)), x2(h, _mm_srli_si128(m, 8)));
  }

  // From the words, not through memory (see the AVX2 twin).
  static __m128i bcast(F w) { return _mm_set_epi64x(static_cast<long long>(w.hi), static_cast<long long>(w.lo)); }
};

// The last n < kLanes elements through a zero-padded register.
template <class T>
inline __m128i load_n(const typename T::F* p, size_t n) {
  alignas(16) typename T::F buf[T::kLanes]{};
  for (size_t i = 0; i < n; ++i) buf[i] = p[i];
  return load(buf);
}
template <class T>
inline void store_n(typename T::F* p, __m128i v, size_t n) {
  alignas(16) typename T::F buf[T::kLanes];
  store(buf, v);
  for (size_t i = 0; i < n; ++i) p[i] = buf[i];
}

// Inlined into the per-block loop too: a call a block costs as much as the
// block's products when blocks are a few registers long.
template <class T>
[[gnu::always_inline]] inline void butterfly_tw(typename T::F* u, typename T::F* v, size_t n,
                                                const typename T::Tw& t) {
  constexpr size_t L = T::kLanes;
  size_t j = 0;
  for (; j + 4 * L <= n; j += 4 * L) {
    __m128i u0 = load(u + j), u1 = load(u + j + L), u2 = load(u + j + 2 * L), u3 = load(u + j + 3 * L);
    const __m128i v0 = load(v + j), v1 = load(v + j + L), v2 = load(v + j + 2 * L), v3 = load(v + j + 3 * L);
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
    const __m128i v0 = load(v + j);
    const __m128i u0 = x2(load(u + j), T::mul(v0, t));
    store(u + j, u0);
    store(v + j, x2(v0, u0));
  }
  if constexpr (L > 1) {
    if (j < n) {
      const size_t r = n - j;
      const __m128i v0 = load_n<T>(v + j, r);
      const __m128i u0 = x2(load_n<T>(u + j, r), T::mul(v0, t));
      store_n<T>(u + j, u0, r);
      store_n<T>(v + j, x2(v0, u0), r);
    }
  }
}

template <class T>
void butterfly(typename T::F* u, typename T::F* v, size_t n, typename T::F w) {
  butterfly_tw<T>(u, v, n, T::prep(w));
}

template <class T>
void mul_add(typename T::F* out, const typename T::F* a, const typename T::F* b, size_t n, typename T::F w) {
  constexpr size_t L = T::kLanes;
  const typename T::Tw t = T::prep(w);
  size_t j = 0;
  for (; j + 4 * L <= n; j += 4 * L) {
    const __m128i p0 = T::mul(load(b + j), t), p1 = T::mul(load(b + j + L), t);
    const __m128i p2 = T::mul(load(b + j + 2 * L), t), p3 = T::mul(load(b + j + 3 * L), t);
    store(out + j, x2(load(a + j), p0));
    store(out + j + L, x2(load(a + j + L), p1));
    store(out + j + 2 * L, x2(load(a + j + 2 * L), p2));
    store(out + j + 3 * L, x2(load(a + j + 3 * L), p3));
  }
  for (; j + L <= n; j += L) store(out + j, x2(load(a + j), T::mul(load(b + j), t)));
  if constexpr (L > 1) {
    if (j < n) {
      const size_t r = n - j;
      store_n<T>(out + j, x2(load_n<T>(a + j, r), T::mul(load_n<T>(b + j, r), t)), r);
    }
  }
}

// Blocks of one or two registers: four registers of consecutive blocks at
// once, each with its block's twiddle.
template <class T, size_t PerBlock>
void run_short(const LaneRun<typename T::F>& r) {
  using F = typename T::F;
  constexpr size_t L = T::kLanes, h = PerBlock * L, B = 4 / PerBlock;
  size_t q = 0;
  for (; q + B <= r.num_blocks; q += B) {
    F* p = r.data + 2 * h * q;
    typename T::Tw t[B];
#pragma GCC unroll 4
    for (size_t b = 0; b < B; ++b) t[b] = T::prep(r.base + r.table[q + b]);
    __m128i u[4], v[4];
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

// Blocks narrower than a register: two registers hold whole blocks; u takes
// their lower halves, v their upper halves, each element its block's twiddle.
//   B32 h = 1: x = b0 b0' b1 b1', u = shuffle_ps 0x88 (blocks 0 1 2 3)
//   B32 h = 2, B64 h = 1: u = unpacklo64 (blocks 0 0 1 1 / 0 1)
template <class T>
void run_narrow(const LaneRun<typename T::F>& r) {
  using F = typename T::F;
  constexpr size_t L = T::kLanes;
  const size_t h = r.half;
  const size_t group = L / h;
  const bool dwords = sizeof(F) == 4 && h == 1;
  const __m128i base = T::bcast(r.base);
  const auto step = [&](F* p, const F* tw) {
    const __m128i x0 = load(p), x1 = load(p + L);
    __m128i u, v, t;
    if (dwords) {
      u = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(x0), _mm_castsi128_ps(x1), 0x88));
      v = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(x0), _mm_castsi128_ps(x1), 0xdd));
      t = load(tw);
    } else {
      u = _mm_unpacklo_epi64(x0, x1);
      v = _mm_unpackhi_epi64(x0, x1);
      // B32 h = 2: twiddles t0 t0 t1 t1; B64 h = 1: t0 t1.
      t = sizeof(F) == 4 ? _mm_shuffle_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(tw)), 0x50) : load(tw);
    }
    u = x2(u, T::mul(v, T::prep(x2(t, base))));
    v = x2(v, u);
    if (dwords) {
      store(p, _mm_castps_si128(_mm_unpacklo_ps(_mm_castsi128_ps(u), _mm_castsi128_ps(v))));
      store(p + L, _mm_castps_si128(_mm_unpackhi_ps(_mm_castsi128_ps(u), _mm_castsi128_ps(v))));
    } else {
      store(p, _mm_unpacklo_epi64(u, v));
      store(p + L, _mm_unpackhi_epi64(u, v));
    }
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
  using F = typename T::F;
  constexpr size_t L = T::kLanes;
  const size_t h = r.half;
  if (h == L) return run_short<T, 1>(r);
  if (h == 2 * L) return run_short<T, 2>(r);
  if (h < L && std::has_single_bit(h)) return run_narrow<T>(r);
  for (size_t q = 0; q < r.num_blocks; ++q) {
    F* u = r.data + 2 * h * q;
    butterfly_tw<T>(u, u + h, h, T::prep(r.base + r.table[q]));
  }
}

template <class T>
constexpr LaneKernelSet<typename T::F> set() {
  return {run<T>, butterfly<T>, mul_add<T>};
}

}  // namespace

const LaneButterflyKernels kLaneButterflyPclmul = {set<W32>(), set<W64>(), set<W128>()};

}  // namespace morvat::detail
