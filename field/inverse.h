#pragma once

// Multiplicative inverses, computed in tower form. A value of 2w bits is
// a0 + a1 X_k with a0, a1 in the w-bit tower subfield; its norm
// N = a0^2 + a0 a1 + c_k a1^2 lies in that subfield and
// a^-1 = ((a0 + a1) + a1 X_k) N^-1, so each level costs one inverse of half
// the width and three half-width products: 256 -> 128 -> ... -> 8 bits, where
// the byte inverse is the fixed power x^254.
//
// Every routine runs the same instructions for every operand (no branch, no
// loop count and no address depends on it) and maps zero to zero; only
// b256_inverse tests for zero, to report it as an absent result.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "field/binary_field.h"
#include "field/tower_basis.h"
#include "field/tower_mul.h"

namespace morvat {

// Tower-form inverses; zero gives zero.
uint8_t b8_tower_inverse(uint8_t a);
uint16_t b16_tower_inverse(uint16_t a);
uint32_t b32_tower_inverse(uint32_t a);
uint64_t b64_tower_inverse(uint64_t a);
B128 b128_tower_inverse(B128 a);
// Both halves in tower form, a0 + a1 X_7.
B256 b256_tower_inverse(const B256& a);

// The 32-bit tower product (nine byte products).
uint32_t b32_tower_mul(uint32_t a, uint32_t b);
// a <- a b, both 128-bit tower form.
void b128_tower_mul_assign(B128& a, B128 b);

// The inverse of a polynomial-form B256; absent for zero.
std::optional<B256> b256_inverse(const B256& a);
// The inverse of a polynomial-form B8 (0 for 0), through the tower byte.
B8 b8_inverse(B8 a);

// Every value of the run replaced by its inverse (polynomial form), zeros
// left zero: one inversion and three products per value. Which values are
// zero changes no instruction or address.
void b256_inverse_batch(std::span<B256> values);

// A finished 32-byte digest read as a B256, bytes unchanged (c0 then c1).
inline B256 copy_bytes32(const std::array<uint8_t, 32>& bytes) {
  B256 r;
  std::memcpy(&r, bytes.data(), 32);
  return r;
}

namespace detail::tower {

// x^254: seven squares, then the running product with each lower square.
template <class Ops>
static inline uint64_t inv8(uint64_t x) {
  const uint64_t x2 = Ops::mul8(x, x), x4 = Ops::mul8(x2, x2), x8 = Ops::mul8(x4, x4);
  const uint64_t x16 = Ops::mul8(x8, x8), x32 = Ops::mul8(x16, x16), x64 = Ops::mul8(x32, x32);
  const uint64_t x128 = Ops::mul8(x64, x64);
  uint64_t r = Ops::mul8(x128, x64);
  r = Ops::mul8(r, x32);
  r = Ops::mul8(r, x16);
  r = Ops::mul8(r, x8);
  r = Ops::mul8(r, x4);
  return Ops::mul8(r, x2);
}

// 16-bit tower product from three byte products.
template <class Ops>
static inline uint64_t mul16(uint64_t a, uint64_t b) {
  const uint64_t a0 = a & 0xff, a1 = (a >> 8) & 0xff, b0 = b & 0xff, b1 = (b >> 8) & 0xff;
  const uint64_t p0 = Ops::mul8(a0, b0), p1 = Ops::mul8(a1, b1), pm = Ops::mul8(a0 ^ a1, b0 ^ b1);
  return (p0 ^ Ops::mul8(p1, 0x20)) | ((pm ^ p0) << 8);
}

template <class Ops>
static inline uint64_t inv16(uint64_t a) {
  const uint64_t a0 = a & 0xff, a1 = (a >> 8) & 0xff;
  const uint64_t s0 = Ops::mul8(a0, a0), s1 = Ops::mul8(a1, a1), m = Ops::mul8(a0, a1);
  const uint64_t n = inv8<Ops>(s0 ^ m ^ Ops::mul8(s1, 0x20));
  return Ops::mul8(a0 ^ a1, n) | (Ops::mul8(a1, n) << 8);
}

template <class Ops>
static inline uint64_t mul32(uint64_t a, uint64_t b) {
  const uint64_t a0 = a & 0xffff, a1 = (a >> 16) & 0xffff, b0 = b & 0xffff, b1 = (b >> 16) & 0xffff;
  const uint64_t p0 = mul16<Ops>(a0, b0), p1 = mul16<Ops>(a1, b1), pm = mul16<Ops>(a0 ^ a1, b0 ^ b1);
  return (p0 ^ mul_c<Ops, 4>(p1)) | ((pm ^ p0) << 16);
}

template <class Ops>
static inline uint64_t inv32(uint64_t a) {
  const uint64_t a0 = a & 0xffff, a1 = (a >> 16) & 0xffff;
  const uint64_t s = square<Ops, 4>(a0 | (a1 << 16));  // both halves squared at once
  const uint64_t s0 = s & 0xffff, s1 = s >> 16;
  const uint64_t n = inv16<Ops>(s0 ^ mul16<Ops>(a0, a1) ^ mul_c<Ops, 4>(s1));
  return mul16<Ops>(a0 ^ a1, n) | (mul16<Ops>(a1, n) << 16);
}

template <class Ops>
static inline uint64_t inv64(uint64_t a) {
  const uint64_t a0 = a & 0xffffffff, a1 = a >> 32;
  const uint64_t s = square<Ops, 5>(a);
  const uint64_t s0 = s & 0xffffffff, s1 = s >> 32;
  const uint64_t n = inv32<Ops>(s0 ^ mul32<Ops>(a0, a1) ^ mul_c<Ops, 5>(s1));
  return mul32<Ops>(a0 ^ a1, n) | (mul32<Ops>(a1, n) << 32);
}

template <class Ops>
static inline B128 inv128(B128 a) {
  const uint64_t s0 = square<Ops, 6>(a.lo), s1 = square<Ops, 6>(a.hi);
  const uint64_t n = inv64<Ops>(s0 ^ mul64_via_b64<Ops>(a.lo, a.hi) ^ mul_c<Ops, 6>(s1));
  return {mul64_via_b64<Ops>(a.lo ^ a.hi, n), mul64_via_b64<Ops>(a.hi, n)};
}

template <class Ops>
static inline B256 inv256(const B256& a) {
  const B128 s0 = square128<Ops>(a.c0), s1 = square128<Ops>(a.c1);
  const B128 n = inv128<Ops>(s0 + b128_mul<Ops>(a.c0, a.c1) + mul_c7<Ops>(s1));
  return {b128_mul<Ops>(a.c0 + a.c1, n), b128_mul<Ops>(a.c1, n)};
}

}  // namespace detail::tower

namespace detail {

// The kernels behind the inverses; the SSE set is the reference twin.
struct InverseKernels {
  uint64_t (*inverse8)(uint64_t);
  uint64_t (*inverse16)(uint64_t);
  uint64_t (*inverse32)(uint64_t);
  uint64_t (*inverse64)(uint64_t);
  uint64_t (*mul32)(uint64_t, uint64_t);
  B128 (*inverse128)(B128);
  B256Out (*inverse256)(const B256&);
};
extern const InverseKernels kInverseSse;
extern const InverseKernels kInversePclmul;
extern const InverseKernels kInverseAvx2;
extern const InverseKernels kInverseAvx512;

}  // namespace detail

}  // namespace morvat
