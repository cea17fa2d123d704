#pragma once

// The binary fields in polynomial form: B8 .. B128 (GF(2)[x] modulo the fixed
// polynomial of each width) and B256 = B128[t]/(t^2 + t + K). Elements are
// plain values; arithmetic never allocates and runs in uniform time.

#include <smmintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "field/clmul.h"

namespace morvat {

namespace detail {

// Reduction of a carry-less product of two elements of width W bits whose
// modulus is x^W + low. Two folds suffice for every modulus here (its low part
// has degree below W/2).
template <unsigned W, uint64_t Low>
constexpr uint64_t reduce_small(uint64_t p) {
  constexpr uint64_t mask = (uint64_t{1} << W) - 1;
  p = (p & mask) ^ clmul64(p >> W, Low).lo;
  p = (p & mask) ^ clmul64(p >> W, Low).lo;
  return p;
}

template <unsigned W, uint64_t Low>
constexpr uint64_t mul_small(uint64_t a, uint64_t b) {
  if constexpr (W < 64) {
    return reduce_small<W, Low>(clmul64(a, b).lo);
  } else {
    const U128 p = clmul64(a, b);
    // The first fold of the high word leaves fewer than 5 bits above x^64.
    const U128 f = clmul64(p.hi, Low);
    const U128 g = clmul64(f.hi, Low);
    return p.lo ^ f.lo ^ g.lo;
  }
}

}  // namespace detail

// A column field of up to 64 bits: GF(2)[x] modulo x^Bits + ModulusLow, held
// in one machine word.
template <class Word, unsigned Bits, uint64_t ModulusLow>
struct SmallBinaryField {
  static_assert(sizeof(Word) * 8 == Bits);
  Word v = 0;
  static constexpr unsigned kBits = Bits;
  static constexpr uint64_t kModulusLow = ModulusLow;
  friend constexpr bool operator==(SmallBinaryField, SmallBinaryField) = default;
  friend constexpr SmallBinaryField operator+(SmallBinaryField a, SmallBinaryField b) {
    return {static_cast<Word>(a.v ^ b.v)};
  }
  friend constexpr SmallBinaryField operator-(SmallBinaryField a, SmallBinaryField b) { return a + b; }
  friend constexpr SmallBinaryField operator*(SmallBinaryField a, SmallBinaryField b) {
    return {static_cast<Word>(detail::mul_small<Bits, ModulusLow>(a.v, b.v))};
  }
  constexpr SmallBinaryField square() const { return *this * *this; }
  static constexpr SmallBinaryField zero() { return {0}; }
  static constexpr SmallBinaryField one() { return {1}; }
};

using B8 = SmallBinaryField<uint8_t, 8, 0x1b>;
using B16 = SmallBinaryField<uint16_t, 16, 0x2b>;
using B32 = SmallBinaryField<uint32_t, 32, 0x8d>;
using B64 = SmallBinaryField<uint64_t, 64, 0x1b>;

struct B128;
constexpr B128 b128_mul(B128 a, B128 b);

// Low word first: bit k of the 128-bit value is the coefficient of x^k.
struct B128 {
  uint64_t lo = 0;
  uint64_t hi = 0;
  static constexpr unsigned kBits = 128;
  static constexpr uint64_t kModulusLow = 0x87;
  friend constexpr bool operator==(const B128&, const B128&) = default;
  friend constexpr B128 operator+(B128 a, B128 b) { return {a.lo ^ b.lo, a.hi ^ b.hi}; }
  friend constexpr B128 operator-(B128 a, B128 b) { return a + b; }
  constexpr B128& operator+=(B128 b) {
    lo ^= b.lo;
    hi ^= b.hi;
    return *this;
  }
  friend constexpr B128 operator*(B128 a, B128 b) { return b128_mul(a, b); }
  constexpr B128 square() const;
  static constexpr B128 zero() { return {0, 0}; }
  static constexpr B128 one() { return {1, 0}; }

  // Reads the first 16 bytes (little-endian words); none if fewer are given.
  static std::optional<B128> from_bytes(std::span<const uint8_t> bytes) {
    if (bytes.size() < 16) return std::nullopt;
    B128 r;
    std::memcpy(&r.lo, bytes.data(), 8);
    std::memcpy(&r.hi, bytes.data() + 8, 8);
    return r;
  }
  void write_bytes(uint8_t* out) const {
    std::memcpy(out, &lo, 8);
    std::memcpy(out + 8, &hi, 8);
  }
};

namespace detail {

// Reduces the 256-bit value (r0, r1, r2, r3) modulo x^128 + 0x87.
constexpr B128 reduce256_portable(uint64_t r0, uint64_t r1, uint64_t r2, uint64_t r3) {
  const U128 t = clmul64(r3, B128::kModulusLow);  // r3 x^192 = r3 * 0x87 * x^64
  r1 ^= t.lo;
  r2 ^= t.hi;
  const U128 u = clmul64(r2, B128::kModulusLow);  // r2 x^128 = r2 * 0x87
  return {r0 ^ u.lo, r1 ^ u.hi};
}

inline __m128i load128(const B128& a) { return _mm_set_epi64x(static_cast<long long>(a.hi), static_cast<long long>(a.lo)); }
inline B128 store128(__m128i v) {
  return {static_cast<uint64_t>(_mm_cvtsi128_si64(v)), static_cast<uint64_t>(_mm_extract_epi64(v, 1))};
}

// (lo, hi) is the 256-bit product; returns it reduced.
inline __m128i reduce256_pclmul(__m128i lo, __m128i hi) {
  const __m128i poly = _mm_cvtsi32_si128(static_cast<int>(B128::kModulusLow));
  const __m128i t = _mm_clmulepi64_si128(hi, poly, 0x01);
  hi = _mm_xor_si128(hi, _mm_srli_si128(t, 8));
  lo = _mm_xor_si128(lo, _mm_slli_si128(t, 8));
  const __m128i u = _mm_clmulepi64_si128(hi, poly, 0x00);
  return _mm_xor_si128(lo, u);
}

// Unreduced 256-bit product (lo, hi) of two 128-bit polynomials.
inline void clmul128_pclmul(__m128i a, __m128i b, __m128i& lo, __m128i& hi) {
  const __m128i l = _mm_clmulepi64_si128(a, b, 0x00);
  const __m128i h = _mm_clmulepi64_si128(a, b, 0x11);
  const __m128i m = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10));
  lo = _mm_xor_si128(l, _mm_slli_si128(m, 8));
  hi = _mm_xor_si128(h, _mm_srli_si128(m, 8));
}

inline __m128i mul128_pclmul(__m128i a, __m128i b) {
  __m128i lo, hi;
  clmul128_pclmul(a, b, lo, hi);
  return reduce256_pclmul(lo, hi);
}

inline __m128i square128_pclmul(__m128i a) {
  const __m128i lo = _mm_clmulepi64_si128(a, a, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(a, a, 0x11);
  return reduce256_pclmul(lo, hi);
}

constexpr B128 b128_mul_portable(B128 a, B128 b) {
  const U128 ll = clmul64_portable(a.lo, b.lo);
  const U128 hh = clmul64_portable(a.hi, b.hi);
  const U128 lh = clmul64_portable(a.lo, b.hi);
  const U128 hl = clmul64_portable(a.hi, b.lo);
  const uint64_t m0 = lh.lo ^ hl.lo, m1 = lh.hi ^ hl.hi;
  return reduce256_portable(ll.lo, ll.hi ^ m0, hh.lo ^ m1, hh.hi);
}

}  // namespace detail

constexpr B128 b128_mul(B128 a, B128 b) {
  if (std::is_constant_evaluated()) return detail::b128_mul_portable(a, b);
  return detail::store128(detail::mul128_pclmul(detail::load128(a), detail::load128(b)));
}

constexpr B128 B128::square() const {
  if (std::is_constant_evaluated()) return detail::b128_mul_portable(*this, *this);
  return detail::store128(detail::square128_pclmul(detail::load128(*this)));
}

// The constant of t^2 = t + K (trace 1 over GF(2), so t^2 + t + K is irreducible).
inline constexpr B128 kB256K = {0x5d08f8c248334a81ull, 0x66340c45203fe368ull};

// c0 + c1 t, c0 and c1 in polynomial form; 32 bytes, c0 first.
struct alignas(32) B256 {
  B128 c0;
  B128 c1;

  friend constexpr bool operator==(const B256&, const B256&) = default;
  static constexpr B256 zero() { return {}; }
  static constexpr B256 one() { return {B128::one(), B128::zero()}; }
  static constexpr B256 t() { return {B128::zero(), B128::one()}; }
  static constexpr B256 from_b128(B128 b) { return {b, B128::zero()}; }

  static constexpr B256 add(const B256& a, const B256& b) { return {a.c0 + b.c0, a.c1 + b.c1}; }
  static constexpr B256 mul(const B256& a, const B256& b);
  static constexpr B256 square(const B256& a);

  friend constexpr B256 operator+(const B256& a, const B256& b) { return add(a, b); }
  friend constexpr B256 operator-(const B256& a, const B256& b) { return add(a, b); }
  friend constexpr B256 operator*(const B256& a, const B256& b) { return mul(a, b); }
  constexpr B256& operator+=(const B256& b) {
    c0 += b.c0;
    c1 += b.c1;
    return *this;
  }
  constexpr B256& operator*=(const B256& b) { return *this = mul(*this, b); }
  constexpr bool is_zero() const { return (c0.lo | c0.hi | c1.lo | c1.hi) == 0; }

  // The first 32 bytes as the polynomial form; none if fewer are given.
  static std::optional<B256> from_bytes(std::span<const uint8_t> bytes) {
    if (bytes.size() < 32) return std::nullopt;
    B256 r;
    std::memcpy(&r, bytes.data(), 32);
    return r;
  }
  // Writes the 32 bytes; false if the buffer is shorter.
  static bool to_bytes(const B256& v, std::span<uint8_t> out) {
    if (out.size() < 32) return false;
    std::memcpy(out.data(), &v, 32);
    return true;
  }
  std::array<uint8_t, 32> bytes() const {
    std::array<uint8_t, 32> out;
    std::memcpy(out.data(), this, 32);
    return out;
  }
};
static_assert(sizeof(B256) == 32);

// A B256 as a dispatched kernel returns it: aligned to 16 only. g++ can hand a
// call, as its return slot, a temporary of the caller's frame aligned to 16
// (an assignment's, in baseline code); a wide kernel returning a B256 would
// store there with a 32-byte aligned store and fault.
struct B256Out {
  B128 c0;
  B128 c1;

  static B256Out of(const B256& v) { return {v.c0, v.c1}; }
  B256 value() const { return {c0, c1}; }
};

namespace detail {

inline void b256_mul_pclmul(const B256& a, const B256& b, B256& out) {
  const __m128i a0 = load128(a.c0), a1 = load128(a.c1);
  const __m128i b0 = load128(b.c0), b1 = load128(b.c1);
  __m128i l0, h0, l1, h1, lm, hm;
  clmul128_pclmul(a0, b0, l0, h0);
  clmul128_pclmul(a1, b1, l1, h1);
  clmul128_pclmul(_mm_xor_si128(a0, a1), _mm_xor_si128(b0, b1), lm, hm);
  const __m128i c1 = reduce256_pclmul(_mm_xor_si128(lm, l0), _mm_xor_si128(hm, h0));
  const __m128i p1 = reduce256_pclmul(l1, h1);
  __m128i lk, hk;
  clmul128_pclmul(p1, load128(kB256K), lk, hk);
  const __m128i c0 = reduce256_pclmul(_mm_xor_si128(lk, l0), _mm_xor_si128(hk, h0));
  out.c0 = store128(c0);
  out.c1 = store128(c1);
}

inline void b256_square_pclmul(const B256& a, B256& out) {
  const __m128i s0 = square128_pclmul(load128(a.c0));
  const __m128i s1 = square128_pclmul(load128(a.c1));
  out.c0 = store128(_mm_xor_si128(s0, mul128_pclmul(s1, load128(kB256K))));
  out.c1 = store128(s1);
}

constexpr B256 b256_mul_portable(const B256& a, const B256& b) {
  const B128 p0 = b128_mul_portable(a.c0, b.c0);
  const B128 p1 = b128_mul_portable(a.c1, b.c1);
  const B128 pm = b128_mul_portable(a.c0 + a.c1, b.c0 + b.c1);
  return {p0 + b128_mul_portable(kB256K, p1), pm + p0};
}

}  // namespace detail

// t^2 = t + K gives (a0 + a1 t)(b0 + b1 t) = (p0 + K p1) + (pm + p0) t.
constexpr B256 B256::mul(const B256& a, const B256& b) {
  if (std::is_constant_evaluated()) return detail::b256_mul_portable(a, b);
  B256 out;
  detail::b256_mul_pclmul(a, b, out);
  return out;
}

constexpr B256 B256::square(const B256& a) {
  if (std::is_constant_evaluated()) {
    const B128 s0 = detail::b128_mul_portable(a.c0, a.c0);
    const B128 s1 = detail::b128_mul_portable(a.c1, a.c1);
    return {s0 + detail::b128_mul_portable(kB256K, s1), s1};
  }
  B256 out;
  detail::b256_square_pclmul(a, out);
  return out;
}

}  // namespace morvat
