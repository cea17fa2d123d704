#pragma once

// Products of values held in tower form, without converting them to the
// polynomial form: Karatsuba over the halves at each level, the 64-bit half
// products through the B64 polynomial basis with the carry-less multiply, and
// the products by the level constants c_k in tower form on bytes.
//
//   b128_tower_mul(a, b) == POLY_TO_TOWER(TOWER_TO_POLY(a) * TOWER_TO_POLY(b))
//   b256_tower_mul(A, B) == the same per half around B256::mul
//
// Both are straight-line: no branch and no address depends on the operands.

#include <cstddef>
#include <cstdint>

#include "field/binary_field.h"
#include "field/tower_basis.h"

namespace morvat {

B128 b128_tower_mul(B128 a, B128 b);
B256 b256_tower_mul(const B256& a, const B256& b);

namespace detail::tower {

// The helpers below are static so that a file compiled for a wider instruction
// set gets its own copies and never lends them to baseline code. Each level
// is written once over an Ops policy that supplies the byte-level operations
// and the 64 x 64 conversions; SseOps is the baseline one.

inline constexpr uint64_t kByteOnes = 0x0101010101010101ull;

// Low half of every 2^K-bit lane of a word.
template <unsigned K>
constexpr uint64_t lane_low_mask() {
  if constexpr (K == 4) return 0x00ff00ff00ff00ffull;
  if constexpr (K == 5) return 0x0000ffff0000ffffull;
  if constexpr (K == 6) return 0x00000000ffffffffull;
  return 0;
}

// Four 16-bit lanes, each the carry-less square of a byte, reduced and packed
// into four bytes.
static inline uint64_t reduce_pack_squares(uint64_t s) {
  constexpr uint64_t lo8 = 0x00ff00ff00ff00ffull;
  uint64_t h = (s >> 8) & lo8;
  uint64_t r = (s & lo8) ^ h ^ (h << 1) ^ (h << 3) ^ (h << 4);
  h = (r >> 8) & lo8;
  r = (r & lo8) ^ h ^ (h << 1) ^ (h << 3) ^ (h << 4);
  r = (r | (r >> 8)) & 0x0000ffff0000ffffull;
  return (r | (r >> 16)) & 0x00000000ffffffffull;
}

struct SseOps {
  // Each byte times alpha = x^5 modulo x^8 + x^4 + x^3 + x + 1: bits 0..2
  // shift up, and bits 3..7 fold back as x^8 .. x^12 reduced (0x1b, 0x36,
  // 0x6c, 0xd8, 0xab). A 0/1 byte times a byte constant cannot carry.
  static uint64_t alpha(uint64_t z) {
    return ((z & 0x0707070707070707ull) << 5) ^ (((z >> 3) & kByteOnes) * 0x1b) ^
           (((z >> 4) & kByteOnes) * 0x36) ^ (((z >> 5) & kByteOnes) * 0x6c) ^
           (((z >> 6) & kByteOnes) * 0xd8) ^ (((z >> 7) & kByteOnes) * 0xab);
  }
  // Each byte squared: the carry-less square spreads byte j over bits 16j..16j+15.
  static uint64_t square_bytes(uint64_t z) {
    const U128 s = clmul64(z, z);
    return reduce_pack_squares(s.lo) | (reduce_pack_squares(s.hi) << 32);
  }
  // One byte product through the carry-less multiply (B8 is that field).
  static uint64_t mul8(uint64_t a, uint64_t b) {
    return (B8{static_cast<uint8_t>(a)} * B8{static_cast<uint8_t>(b)}).v;
  }
  static uint64_t to_b64(uint64_t v) { return apply64_sse(TOWER_TO_B64.data(), v); }
  static uint64_t from_b64(uint64_t v) { return apply64_sse(B64_TO_TOWER.data(), v); }
};

// c_K times every 2^K-bit lane (K = 3..6): with z = z0 + z1 X_(K-1),
// c_K z = c_(K-1) u + (u + v) X_(K-1), u = c_(K-1) z1, v = c_(K-1) z0.
template <class Ops, unsigned K>
static inline uint64_t mul_c(uint64_t z) {
  if constexpr (K == 3) {
    return Ops::alpha(z);
  } else {
    constexpr unsigned h = 1u << (K - 1);
    constexpr uint64_t lo = lane_low_mask<K>();
    const uint64_t w = mul_c<Ops, K - 1>(z);
    const uint64_t wlo = w & lo, whi = (w >> h) & lo;
    return mul_c<Ops, K - 1>(whi) | ((wlo ^ whi) << h);
  }
}

// c_7 = K times a 128-bit tower value.
template <class Ops>
static inline B128 mul_c7(B128 z) {
  const uint64_t v = mul_c<Ops, 6>(z.lo), u = mul_c<Ops, 6>(z.hi);
  return {mul_c<Ops, 6>(u), u ^ v};
}

// Squares of every 2^K-bit lane: (u + v X)^2 = (u^2 + c v^2) + v^2 X.
template <class Ops, unsigned K>
static inline uint64_t square(uint64_t z) {
  if constexpr (K == 3) {
    return Ops::square_bytes(z);
  } else {
    constexpr unsigned h = 1u << (K - 1);
    constexpr uint64_t lo = lane_low_mask<K>();
    const uint64_t q = square<Ops, K - 1>(z);
    const uint64_t qlo = q & lo, qhi = (q >> h) & lo;
    return (qlo ^ mul_c<Ops, K - 1>(qhi)) | (qhi << h);
  }
}

template <class Ops>
static inline B128 square128(B128 z) {
  const uint64_t q0 = square<Ops, 6>(z.lo), q1 = square<Ops, 6>(z.hi);
  return {q0 ^ mul_c<Ops, 6>(q1), q1};
}

// 64-bit tower product through the B64 polynomial basis.
template <class Ops>
static inline uint64_t mul64_via_b64(uint64_t a, uint64_t b) {
  return Ops::from_b64((B64{Ops::to_b64(a)} * B64{Ops::to_b64(b)}).v);
}

// a = a0 + a1 X_6: three half products, P0 + c_6 P1 low and Pm + P0 high.
// The conversion into B64 form is linear, so the sums' images are sums.
template <class Ops>
static inline B128 b128_mul(B128 a, B128 b) {
  const uint64_t a0 = Ops::to_b64(a.lo), a1 = Ops::to_b64(a.hi);
  const uint64_t b0 = Ops::to_b64(b.lo), b1 = Ops::to_b64(b.hi);
  const uint64_t p0 = Ops::from_b64((B64{a0} * B64{b0}).v);
  const uint64_t p1 = Ops::from_b64((B64{a1} * B64{b1}).v);
  const uint64_t pm = Ops::from_b64((B64{a0 ^ a1} * B64{b0 ^ b1}).v);
  return {p0 ^ mul_c<Ops, 6>(p1), pm ^ p0};
}

template <class Ops>
static inline B256 b256_mul(const B256& a, const B256& b) {
  const B128 p0 = b128_mul<Ops>(a.c0, b.c0);
  const B128 p1 = b128_mul<Ops>(a.c1, b.c1);
  const B128 pm = b128_mul<Ops>(a.c0 + a.c1, b.c0 + b.c1);
  return {p0 + mul_c7<Ops>(p1), pm + p0};
}

// The same products with the level constants applied in the B64 basis: the
// conversion is a field isomorphism of the 64-bit subfield, so
// P0 + c_6 P1 = B64_TO_TOWER(p0 + c_6' p1) with c_6' = TOWER_TO_B64(c_6), and
// the whole product can stay in B64 form until its last words go back. A
// B128 product converts four words in and two out, a B256 product eight in
// and four out (the method above: four and three, twelve and nine). Ops
// supplies to_b64_n and from_b64_n for runs of words.
namespace b64form {

inline constexpr B64 kC6 = {0x2febce17c8314609ull};  // TOWER_TO_B64 row 61, checked in tower_basis.cc

static inline B64 c6(B64 z) { return z * kC6; }

// A 128-bit tower value as its two halves in B64 form.
struct Pair {
  B64 lo, hi;
};
static inline Pair operator+(Pair a, Pair b) { return {a.lo + b.lo, a.hi + b.hi}; }

static inline Pair mul(Pair a, Pair b) {
  const B64 p0 = a.lo * b.lo, p1 = a.hi * b.hi, pm = (a.lo + a.hi) * (b.lo + b.hi);
  return {p0 + c6(p1), pm + p0};
}

// c_7 z = c_6 u + (v + u) X_6, u = c_6 z1, v = c_6 z0.
static inline Pair mul_c7(Pair z) {
  const B64 u = c6(z.hi), v = c6(z.lo);
  return {c6(u), v + u};
}

}  // namespace b64form

template <class Ops>
static inline B128 b128_mul_b64form(B128 a, B128 b) {
  uint64_t w[4] = {a.lo, a.hi, b.lo, b.hi};
  Ops::to_b64_n(w, 4);
  const b64form::Pair p = b64form::mul({{w[0]}, {w[1]}}, {{w[2]}, {w[3]}});
  uint64_t r[2] = {p.lo.v, p.hi.v};
  Ops::from_b64_n(r, 2);
  return {r[0], r[1]};
}

template <class Ops>
static inline B256 b256_mul_b64form(const B256& a, const B256& b) {
  uint64_t w[8] = {a.c0.lo, a.c0.hi, a.c1.lo, a.c1.hi, b.c0.lo, b.c0.hi, b.c1.lo, b.c1.hi};
  Ops::to_b64_n(w, 8);
  using b64form::Pair;
  const Pair a0{{w[0]}, {w[1]}}, a1{{w[2]}, {w[3]}}, b0{{w[4]}, {w[5]}}, b1{{w[6]}, {w[7]}};
  const Pair p0 = b64form::mul(a0, b0), p1 = b64form::mul(a1, b1), pm = b64form::mul(a0 + a1, b0 + b1);
  const Pair c0 = p0 + b64form::mul_c7(p1), c1 = pm + p0;
  uint64_t r[4] = {c0.lo.v, c0.hi.v, c1.lo.v, c1.hi.v};
  Ops::from_b64_n(r, 4);
  return {{r[0], r[1]}, {r[2], r[3]}};
}

}  // namespace detail::tower

namespace detail {

// The kernels behind the two products; the SSE pair is the reference twin.
struct TowerMulKernels {
  B128 (*mul128)(B128, B128);
  B256Out (*mul256)(const B256&, const B256&);
};
extern const TowerMulKernels kTowerMulSse;
extern const TowerMulKernels kTowerMulPclmul;
extern const TowerMulKernels kTowerMulAvx2;
extern const TowerMulKernels kTowerMulAvx512;

}  // namespace detail

}  // namespace morvat
