#include <immintrin.h>

#include <array>

#include "field/lane_ntt_butterfly.h"
#include "platform/cpu_features.h"

MORVAT_BEGIN_AVX512_KERNELS

// 512-bit VPCLMULQDQ: 16 B32, 8 B64 or 4 B128 per register. A product takes
// one carry-less multiply per 64-bit lane of the operand; the reductions of
// B32 and B64 are GFNI byte maps (their moduli have no term above x^7), B128
// folds by 0x87 with two more multiplies. Twiddles are either one constant or one per
// element (for blocks narrower than a register).
namespace morvat::detail {
namespace {

inline __m512i xor3(__m512i a, __m512i b, __m512i c) { return _mm512_ternarylogic_epi64(a, b, c, 0x96); }

// The zero-masked forms of shifts, unpacks and broadcasts: the plain ones
// start from an undefined register, which GCC 12 reports as uninitialised.
inline __m512i srli64(__m512i a, unsigned n) { return _mm512_maskz_srli_epi64(0xff, a, n); }
inline __m512i slli64(__m512i a, unsigned n) { return _mm512_maskz_slli_epi64(0xff, a, n); }
inline __m512i srli32(__m512i a, unsigned n) { return _mm512_maskz_srli_epi32(0xffff, a, n); }
inline __m512i slli32(__m512i a, unsigned n) { return _mm512_maskz_slli_epi32(0xffff, a, n); }
inline __m512i unpacklo64(__m512i a, __m512i b) { return _mm512_maskz_unpacklo_epi64(0xff, a, b); }
inline __m512i unpackhi64(__m512i a, __m512i b) { return _mm512_maskz_unpackhi_epi64(0xff, a, b); }
inline __m512i broadcast128(const void* p) {
  return _mm512_maskz_broadcast_i32x4(0xffff, _mm_loadu_si128(static_cast<const __m128i*>(p)));
}

// GF(2)-linear maps of one byte as GFNI affine matrices: byte 7 - i of the
// matrix selects the input bits of output bit i.
template <class Map>
constexpr uint64_t byte_matrix(Map f) {
  uint64_t m = 0;
  for (unsigned i = 0; i < 8; ++i)
    for (unsigned j = 0; j < 8; ++j)
      if ((f(static_cast<uint8_t>(1u << j)) >> i) & 1) m |= uint64_t{1} << (8 * (7 - i) + j);
  return m;
}

// The low and high byte of a byte times c, carry-less.
constexpr unsigned clmul8(unsigned a, unsigned c) {
  unsigned r = 0;
  for (unsigned j = 0; j < 8; ++j)
    if ((a >> j) & 1) r ^= c << j;
  return r;
}
template <unsigned C>
constexpr uint8_t lo_of(uint8_t a) {
  return static_cast<uint8_t>(clmul8(a, C));
}
template <unsigned C>
constexpr uint8_t hi_of(uint8_t a) {
  return static_cast<uint8_t>(clmul8(a, C) >> 8);
}

// The reduction h x^W mod (x^W + C) of a word h below x^(W-1) is
// byte-parallel: byte i gets lo(h_i C) + hi(h_(i-1) C), and what leaves the
// top byte, hi(h_top C), comes back in as its own product by C (at most two
// bytes for B32, one for B64). Each part is one affine map of a rotated copy.
template <unsigned C>
struct ReductionMatrices {
  static constexpr uint64_t lo = byte_matrix(lo_of<C>);
  static constexpr uint64_t hi = byte_matrix(hi_of<C>);
  static constexpr uint64_t lo_hi = byte_matrix([](uint8_t a) { return lo_of<C>(hi_of<C>(a)); });
  static constexpr uint64_t hi_hi = byte_matrix([](uint8_t a) { return hi_of<C>(hi_of<C>(a)); });
};

template <uint64_t M>
inline __m512i affine(__m512i x) {
  return _mm512_gf2p8affine_epi64_epi8(x, _mm512_set1_epi64(static_cast<long long>(M)), 0);
}
template <uint64_t M>
inline __m512i affine_z(__mmask64 k, __m512i x) {
  return _mm512_maskz_gf2p8affine_epi64_epi8(k, x, _mm512_set1_epi64(static_cast<long long>(M)), 0);
}
template <uint64_t M>
inline __m512i affine_m(__m512i src, __mmask64 k, __m512i x) {
  return _mm512_mask_gf2p8affine_epi64_epi8(src, k, x, _mm512_set1_epi64(static_cast<long long>(M)), 0);
}

struct W32 {
  using F = B32;
  using Idx = uint32_t;
  static constexpr size_t kLanes = 16;
  static constexpr size_t kUnits = 1;  // 32-bit index units per element

  // The twiddles of the even and of the odd elements, one per 64-bit lane.
  struct Tw {
    __m512i e, o;
  };
  static __m512i low32() { return _mm512_set1_epi64(0xffffffffll); }
  static Tw prep(__m512i t) { return {_mm512_and_si512(t, low32()), srli64(t, 32)}; }
  static Tw prep(F w) {
    const __m512i b = _mm512_set1_epi64(static_cast<long long>(w.v));
    return {b, b};
  }

  static __m512i mul(__m512i v, const Tw& t) {
    const __m512i ve = _mm512_and_si512(v, low32()), vo = srli64(v, 32);
    // Products of elements 0 and 1 of each 128-bit lane side by side, then
    // of 2 and 3; their low and high words, back in element order, are two
    // in-lane shuffles, so the reduction runs on 16 lanes at once.
    const __m512i a = unpacklo64(_mm512_clmulepi64_epi128(ve, t.e, 0x00), _mm512_clmulepi64_epi128(vo, t.o, 0x00));
    const __m512i b = unpacklo64(_mm512_clmulepi64_epi128(ve, t.e, 0x11), _mm512_clmulepi64_epi128(vo, t.o, 0x11));
    const __m512 af = _mm512_castsi512_ps(a), bf = _mm512_castsi512_ps(b);
    const __m512i lo = _mm512_castps_si512(_mm512_maskz_shuffle_ps(0xffff, af, bf, 0x88));
    const __m512i hi = _mm512_castps_si512(_mm512_maskz_shuffle_ps(0xffff, af, bf, 0xdd));
    using R = ReductionMatrices<0x8d>;
    const __m512i r1 = _mm512_maskz_rol_epi32(0xffff, hi, 8), r2 = _mm512_maskz_rol_epi32(0xffff, hi, 16);
    const __m512i t1 = affine_m<R::lo_hi>(affine_z<R::hi>(0xeeeeeeeeeeeeeeeeull, r1), 0x1111111111111111ull, r1);
    const __m512i t2 = affine_z<R::hi_hi>(0x2222222222222222ull, r2);
    return xor3(lo, affine<R::lo>(hi), _mm512_xor_si512(t1, t2));
  }

  static __m512i bcast(F w) { return _mm512_set1_epi32(static_cast<int>(w.v)); }
  static __m512i load_n(const F* p, size_t n) {
    return _mm512_maskz_loadu_epi32(static_cast<__mmask16>((1u << n) - 1), p);
  }
  static void store_n(F* p, __m512i v, size_t n) {
    _mm512_mask_storeu_epi32(p, static_cast<__mmask16>((1u << n) - 1), v);
  }
  static __m512i perm2(__m512i a, __m512i idx, __m512i b) { return _mm512_permutex2var_epi32(a, idx, b); }
  static __m512i permv(__m512i idx, __m512i a) { return _mm512_maskz_permutexvar_epi32(0xffff, idx, a); }
};

struct W64 {
  using F = B64;
  using Idx = uint64_t;
  static constexpr size_t kLanes = 8;
  static constexpr size_t kUnits = 1;

  struct Tw {
    __m512i t;
  };
  static Tw prep(__m512i t) { return {t}; }
  static Tw prep(F w) { return {_mm512_set1_epi64(static_cast<long long>(w.v))}; }

  static __m512i mul(__m512i v, const Tw& t) {
    const __m512i p0 = _mm512_clmulepi64_epi128(v, t.t, 0x00), p1 = _mm512_clmulepi64_epi128(v, t.t, 0x11);
    const __m512i lo = unpacklo64(p0, p1), hi = unpackhi64(p0, p1);
    using R = ReductionMatrices<0x1b>;
    const __m512i r1 = _mm512_maskz_rol_epi64(0xff, hi, 8);
    const __m512i t1 = affine_m<R::lo_hi>(affine_z<R::hi>(0xfefefefefefefefeull, r1), 0x0101010101010101ull, r1);
    return xor3(lo, affine<R::lo>(hi), t1);
  }

  static __m512i bcast(F w) { return _mm512_set1_epi64(static_cast<long long>(w.v)); }
  static __m512i load_n(const F* p, size_t n) {
    return _mm512_maskz_loadu_epi64(static_cast<__mmask8>((1u << n) - 1), p);
  }
  static void store_n(F* p, __m512i v, size_t n) {
    _mm512_mask_storeu_epi64(p, static_cast<__mmask8>((1u << n) - 1), v);
  }
  static __m512i perm2(__m512i a, __m512i idx, __m512i b) { return _mm512_permutex2var_epi64(a, idx, b); }
  static __m512i permv(__m512i idx, __m512i a) { return _mm512_maskz_permutexvar_epi64(0xff, idx, a); }
};

struct W128 {
  using F = B128;
  using Idx = uint64_t;
  static constexpr size_t kLanes = 4;
  static constexpr size_t kUnits = 2;

  // Low qword of each lane: lo ^ hi, the Karatsuba middle operand.
  static __m512i fold(__m512i x) { return _mm512_xor_si512(x, _mm512_bsrli_epi128(x, 8)); }

  struct Tw {
    __m512i t, f;
  };
  static Tw prep(__m512i t) { return {t, fold(t)}; }
  static Tw prep(F w) {
    return prep(broadcast128(&w));
  }

  static __m512i mul(__m512i v, const Tw& t) {
    const __m512i poly = _mm512_set1_epi64(0x87);
    __m512i lo = _mm512_clmulepi64_epi128(v, t.t, 0x00);
    __m512i hi = _mm512_clmulepi64_epi128(v, t.t, 0x11);
    const __m512i mid = xor3(_mm512_clmulepi64_epi128(fold(v), t.f, 0x00), lo, hi);
    lo = _mm512_xor_si512(lo, _mm512_bslli_epi128(mid, 8));
    hi = _mm512_xor_si512(hi, _mm512_bsrli_epi128(mid, 8));
    // hi.hi x^192 first (its product reaches past x^192 by 7 bits), then hi.lo.
    const __m512i r = _mm512_clmulepi64_epi128(hi, poly, 0x01);
    hi = _mm512_xor_si512(hi, _mm512_bsrli_epi128(r, 8));
    lo = _mm512_xor_si512(lo, _mm512_bslli_epi128(r, 8));
    return _mm512_xor_si512(lo, _mm512_clmulepi64_epi128(hi, poly, 0x00));
  }

  static __m512i bcast(F w) { return broadcast128(&w); }
  static __m512i load_n(const F* p, size_t n) {
    return _mm512_maskz_loadu_epi64(static_cast<__mmask8>((1u << (2 * n)) - 1), p);
  }
  static void store_n(F* p, __m512i v, size_t n) {
    _mm512_mask_storeu_epi64(p, static_cast<__mmask8>((1u << (2 * n)) - 1), v);
  }
  static __m512i perm2(__m512i a, __m512i idx, __m512i b) { return _mm512_permutex2var_epi64(a, idx, b); }
  static __m512i permv(__m512i idx, __m512i a) { return _mm512_maskz_permutexvar_epi64(0xff, idx, a); }
};

template <class F>
inline __m512i load(const F* p) {
  return _mm512_loadu_si512(p);
}
template <class F>
inline void store(F* p, __m512i v) {
  _mm512_storeu_si512(p, v);
}

template <class T>
void butterfly(typename T::F* u, typename T::F* v, size_t n, typename T::F w) {
  constexpr size_t L = T::kLanes;
  const typename T::Tw t = T::prep(w);
  size_t j = 0;
  // Four independent registers in flight hide the products' latency.
  for (; j + 4 * L <= n; j += 4 * L) {
    __m512i u0 = load(u + j), u1 = load(u + j + L), u2 = load(u + j + 2 * L), u3 = load(u + j + 3 * L);
    __m512i v0 = load(v + j), v1 = load(v + j + L), v2 = load(v + j + 2 * L), v3 = load(v + j + 3 * L);
    u0 = _mm512_xor_si512(u0, T::mul(v0, t));
    u1 = _mm512_xor_si512(u1, T::mul(v1, t));
    u2 = _mm512_xor_si512(u2, T::mul(v2, t));
    u3 = _mm512_xor_si512(u3, T::mul(v3, t));
    store(u + j, u0);
    store(u + j + L, u1);
    store(u + j + 2 * L, u2);
    store(u + j + 3 * L, u3);
    store(v + j, _mm512_xor_si512(v0, u0));
    store(v + j + L, _mm512_xor_si512(v1, u1));
    store(v + j + 2 * L, _mm512_xor_si512(v2, u2));
    store(v + j + 3 * L, _mm512_xor_si512(v3, u3));
  }
  for (; j + L <= n; j += L) {
    const __m512i v0 = load(v + j);
    const __m512i u0 = _mm512_xor_si512(load(u + j), T::mul(v0, t));
    store(u + j, u0);
    store(v + j, _mm512_xor_si512(v0, u0));
  }
  if (j < n) {
    const size_t r = n - j;
    const __m512i v0 = T::load_n(v + j, r);
    const __m512i u0 = _mm512_xor_si512(T::load_n(u + j, r), T::mul(v0, t));
    T::store_n(u + j, u0, r);
    T::store_n(v + j, _mm512_xor_si512(v0, u0), r);
  }
}

template <class T>
void mul_add(typename T::F* out, const typename T::F* a, const typename T::F* b, size_t n, typename T::F w) {
  constexpr size_t L = T::kLanes;
  const typename T::Tw t = T::prep(w);
  size_t j = 0;
  for (; j + 4 * L <= n; j += 4 * L) {
    const __m512i p0 = T::mul(load(b + j), t), p1 = T::mul(load(b + j + L), t);
    const __m512i p2 = T::mul(load(b + j + 2 * L), t), p3 = T::mul(load(b + j + 3 * L), t);
    store(out + j, _mm512_xor_si512(load(a + j), p0));
    store(out + j + L, _mm512_xor_si512(load(a + j + L), p1));
    store(out + j + 2 * L, _mm512_xor_si512(load(a + j + 2 * L), p2));
    store(out + j + 3 * L, _mm512_xor_si512(load(a + j + 3 * L), p3));
  }
  for (; j + L <= n; j += L) store(out + j, _mm512_xor_si512(load(a + j), T::mul(load(b + j), t)));
  if (j < n) {
    const size_t r = n - j;
    T::store_n(out + j, _mm512_xor_si512(T::load_n(a + j, r), T::mul(T::load_n(b + j, r), t)), r);
  }
}

// Index vectors of the narrow-block path for half h < lanes: a step takes
// two registers (lanes / h blocks), gathers their lower halves into u and
// upper halves into v, and scatters them back.
template <class T>
struct NarrowIndex {
  __m512i u, v, t, back0, back1;

  explicit NarrowIndex(size_t h) {
    constexpr size_t L = T::kLanes, U = T::kUnits, N = L * U;
    using Idx = typename T::Idx;
    alignas(64) std::array<Idx, N> iu{}, iv{}, it{}, b0{}, b1{};
    for (size_t j = 0; j < L; ++j) {
      const size_t e = (j / h) * 2 * h + j % h;
      for (size_t s = 0; s < U; ++s) {
        iu[j * U + s] = static_cast<Idx>(e * U + s);
        iv[j * U + s] = static_cast<Idx>((e + h) * U + s);
        it[j * U + s] = static_cast<Idx>((j / h) * U + s);
      }
    }
    const auto source = [&](size_t e, size_t s) {
      const size_t blk = e / (2 * h), o = e % (2 * h);
      return static_cast<Idx>(o < h ? (blk * h + o) * U + s : N + (blk * h + o - h) * U + s);
    };
    for (size_t e = 0; e < L; ++e)
      for (size_t s = 0; s < U; ++s) {
        b0[e * U + s] = source(e, s);
        b1[e * U + s] = source(e + L, s);
      }
    u = _mm512_load_si512(iu.data());
    v = _mm512_load_si512(iv.data());
    t = _mm512_load_si512(it.data());
    back0 = _mm512_load_si512(b0.data());
    back1 = _mm512_load_si512(b1.data());
  }
};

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
    __m512i u[4], v[4];
    typename T::Tw t[B];
    for (size_t b = 0; b < B; ++b) t[b] = T::prep(r.base + r.table[q + b]);
    for (size_t k = 0; k < 4; ++k) {
      F* pk = p + 2 * h * (k / PerBlock) + (k % PerBlock) * L;
      u[k] = load(pk);
      v[k] = load(pk + h);
    }
    for (size_t k = 0; k < 4; ++k) {
      F* pk = p + 2 * h * (k / PerBlock) + (k % PerBlock) * L;
      u[k] = _mm512_xor_si512(u[k], T::mul(v[k], t[k / PerBlock]));
      store(pk, u[k]);
      store(pk + h, _mm512_xor_si512(v[k], u[k]));
    }
  }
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
  if (h >= 4 * L) {
    for (size_t q = 0; q < r.num_blocks; ++q) {
      F* u = r.data + 2 * h * q;
      butterfly<T>(u, u + h, h, r.base + r.table[q]);
    }
    return;
  }
  if (h == L) {
    run_short<T, 1>(r);
    return;
  }
  if (h == 2 * L) {
    run_short<T, 2>(r);
    return;
  }
  const NarrowIndex<T> idx(h);
  const size_t group = L / h;  // blocks per step
  const __m512i base = T::bcast(r.base);
  const auto step = [&](F* p, const F* tw) {
    const __m512i x0 = load(p), x1 = load(p + L);
    __m512i u = T::perm2(x0, idx.u, x1), v = T::perm2(x0, idx.v, x1);
    const __m512i t = _mm512_xor_si512(T::permv(idx.t, T::load_n(tw, group)), base);
    u = _mm512_xor_si512(u, T::mul(v, T::prep(t)));
    v = _mm512_xor_si512(v, u);
    store(p, T::perm2(u, idx.back0, v));
    store(p + L, T::perm2(u, idx.back1, v));
  };
  size_t q = 0;
  for (; q + 2 * group <= r.num_blocks; q += 2 * group) {
    step(r.data + 2 * h * q, r.table + q);
    step(r.data + 2 * h * (q + group), r.table + q + group);
  }
  for (; q + group <= r.num_blocks; q += group) step(r.data + 2 * h * q, r.table + q);
  for (; q < r.num_blocks; ++q) {
    F* u = r.data + 2 * h * q;
    const F w = r.base + r.table[q];
    for (size_t j = 0; j < h; ++j) {
      u[j] = u[j] + w * u[h + j];
      u[h + j] = u[h + j] + u[j];
    }
  }
}

template <class T>
constexpr LaneKernelSet<typename T::F> set() {
  return {run<T>, butterfly<T>, mul_add<T>};
}

}  // namespace

const LaneButterflyKernels kLaneButterflyAvx512 = {set<W32>(), set<W64>(), set<W128>()};

}  // namespace morvat::detail

MORVAT_END_AVX512_KERNELS
