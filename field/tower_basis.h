#pragma once

// The tower basis of B128 and B256 and the conversions between it and the
// polynomial form. Bit i of a 128-bit tower-form value is the coefficient of
// T_i, the product of the generators X_j over the set bits j of i; a B256 in
// tower form holds the tower form of c0 in its low 16 bytes and of c1 in its
// high 16 bytes (T_(128+i) = t T_i). Tower-form bytes are how field elements
// meet the transcript, the Merkle trees and the bundle.
//
// Every conversion is the XOR of the matrix rows selected by the operand's
// set bits, with the rows picked by masks: the sequence of instructions and
// the addresses read do not depend on the operand. The tables are constants
// computed at compile time from the generators; nothing runs at load time.

#include <smmintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "field/binary_field.h"
#include "field/dispatch.h"
#include "platform/prover_error.h"
#include "platform/result.h"

namespace morvat {

namespace detail {

// Tower generators in polynomial form (low word, high word). X_0 = g is a root
// of x^8 + x^4 + x^3 + x + 1; X_1 = g^2, X_2 = g^4; X_k (k = 3..6) is the root of
// X^2 + X = alpha X_3 ... X_(k-1) (alpha = g^5) that fixes this basis.
inline constexpr B128 kTowerG = {0xed09ef16e07b94c6ull, 0xb61257cfad572414ull};
inline constexpr B128 kTowerX3 = {0x2439d98237728906ull, 0x1037b7b8bf8d11f6ull};
inline constexpr B128 kTowerX4 = {0xc4196a58135c73b3ull, 0x59dd36a768d8b329ull};
inline constexpr B128 kTowerX5 = {0x3eb915d4cc6c752eull, 0x24bb382dfc84d33full};
inline constexpr B128 kTowerX6 = {0x3da89ebb3d323232ull, 0x18eb63fbf402271full};

constexpr bool bit_of(B128 v, unsigned i) { return ((i < 64 ? v.lo >> i : v.hi >> (i - 64)) & 1) != 0; }

constexpr B128 unit_b128(unsigned i) {
  return i < 64 ? B128{uint64_t{1} << i, 0} : B128{0, uint64_t{1} << (i - 64)};
}

// Row i is T_i in polynomial form.
constexpr std::array<B128, 128> build_tower_to_poly() {
  const B128 g = kTowerG;
  const B128 g2 = b128_mul_portable(g, g);
  const B128 g4 = b128_mul_portable(g2, g2);
  const std::array<B128, 7> gen = {g, g2, g4, kTowerX3, kTowerX4, kTowerX5, kTowerX6};
  std::array<B128, 128> rows{};
  rows[0] = B128::one();
  for (unsigned i = 1; i < 128; ++i) {
    unsigned top = 0;
    while ((i >> (top + 1)) != 0) ++top;
    rows[i] = b128_mul_portable(rows[i ^ (1u << top)], gen[top]);
  }
  return rows;
}

// Inverse of the n x n GF(2) matrix whose row i is the image of unit vector i
// (row vectors act from the left). Gauss-Jordan on [M | I].
template <size_t N>
constexpr std::array<B128, N> invert_gf2_matrix(std::array<B128, N> m) {
  std::array<B128, N> inv{};
  for (unsigned i = 0; i < N; ++i) inv[i] = unit_b128(i);
  for (unsigned col = 0; col < N; ++col) {
    unsigned piv = col;
    while (piv < N && !bit_of(m[piv], col)) ++piv;
    if (piv == N) return {};  // singular: an empty table fails the checks below
    std::swap(m[piv], m[col]);
    std::swap(inv[piv], inv[col]);
    for (unsigned r = 0; r < N; ++r) {
      if (r != col && bit_of(m[r], col)) {
        m[r] = m[r] + m[col];
        inv[r] = inv[r] + inv[col];
      }
    }
  }
  return inv;
}

// Images of x under the embeddings of the column fields into B128.
inline constexpr B128 kEmbedX8 = {0x6b8330483c2e9849ull, 0x0dcb364640a222feull};
inline constexpr B128 kEmbedX16 = {0x25ca5048a1fd361dull, 0x9bb7574ca400d93aull};
inline constexpr B128 kEmbedX32 = {0xd0b06963df7f2be0ull, 0x8671fa3eed36ddf9ull};
inline constexpr B128 kEmbedX64 = {0xf1d9098ae8d84ee8ull, 0xaa064c331474fde9ull};

constexpr B128 apply_rows_ct(const std::array<B128, 128>& rows, B128 v) {
  B128 acc{};
  for (unsigned i = 0; i < 128; ++i)
    if (bit_of(v, i)) acc += rows[i];
  return acc;
}

// Row k: the tower coordinates of y^k (y the image of x); W bits each.
template <unsigned W>
constexpr std::array<B128, W> build_bw_to_tower(const std::array<B128, 128>& poly_to_tower, B128 y) {
  std::array<B128, W> rows{};
  B128 p = B128::one();
  for (unsigned k = 0; k < W; ++k) {
    rows[k] = apply_rows_ct(poly_to_tower, p);
    p = b128_mul_portable(p, y);
  }
  return rows;
}

template <class U, size_t W>
constexpr std::array<U, W> narrow_rows(const std::array<B128, W>& rows) {
  std::array<U, W> out{};
  for (size_t k = 0; k < W; ++k) out[k] = static_cast<U>(rows[k].lo);
  return out;
}

}  // namespace detail

// Row i: T_i in polynomial form.
alignas(64) extern const std::array<B128, 128> TOWER_TO_POLY;
// Row i: x^i in tower coordinates.
alignas(64) extern const std::array<B128, 128> POLY_TO_TOWER;

// Per-width tables: row k of Bw_TO_TOWER is the tower form of the embedded x^k,
// row k of TOWER_TO_Bw is T_k in the polynomial basis of Bw.
extern const std::array<uint8_t, 8> B8_TO_TOWER;
extern const std::array<uint8_t, 8> TOWER_TO_B8;
alignas(32) extern const std::array<uint16_t, 16> B16_TO_TOWER;
alignas(32) extern const std::array<uint16_t, 16> TOWER_TO_B16;
alignas(64) extern const std::array<uint32_t, 32> B32_TO_TOWER;
alignas(64) extern const std::array<uint32_t, 32> TOWER_TO_B32;
alignas(64) extern const std::array<uint64_t, 64> B64_TO_TOWER;
alignas(64) extern const std::array<uint64_t, 64> TOWER_TO_B64;

namespace detail {

// 64 x 64 conversion, two rows a step: the operand in both lanes, lane 0 tests
// bit 2m and lane 1 bit 2m + 1, and the compare result masks the row pair
// (rows 2m and 2m + 1 are adjacent, so one load brings both).
static inline uint64_t apply64_sse(const uint64_t* rows, uint64_t v) {
  const __m128i vv = _mm_set1_epi64x(static_cast<long long>(v));
  __m128i bits = _mm_set_epi64x(2, 1);
  __m128i acc0 = _mm_setzero_si128(), acc1 = _mm_setzero_si128();
#pragma GCC unroll 16
  for (unsigned m = 0; m < 32; m += 2) {
    const __m128i mask0 = _mm_cmpeq_epi64(_mm_and_si128(vv, bits), bits);
    const __m128i bits1 = _mm_slli_epi64(bits, 2);
    const __m128i mask1 = _mm_cmpeq_epi64(_mm_and_si128(vv, bits1), bits1);
    bits = _mm_slli_epi64(bits, 4);
    const __m128i r0 = _mm_load_si128(reinterpret_cast<const __m128i*>(rows + 2 * m));
    const __m128i r1 = _mm_load_si128(reinterpret_cast<const __m128i*>(rows + 2 * m + 2));
    acc0 = _mm_xor_si128(acc0, _mm_and_si128(r0, mask0));
    acc1 = _mm_xor_si128(acc1, _mm_and_si128(r1, mask1));
  }
  const __m128i acc = _mm_xor_si128(acc0, acc1);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_xor_si128(acc, _mm_unpackhi_epi64(acc, acc))));
}

// Rows of up to 32 bits, one mask per bit.
template <class U, size_t W>
static inline U apply_small_ct(const std::array<U, W>& rows, U v) {
  U acc = 0;
  for (size_t i = 0; i < W; ++i) acc ^= rows[i] & static_cast<U>(0 - ((v >> i) & 1));
  return acc;
}

}  // namespace detail

inline uint8_t b8_to_tower(uint8_t v) { return detail::apply_small_ct(B8_TO_TOWER, v); }
inline uint8_t tower_to_b8(uint8_t v) { return detail::apply_small_ct(TOWER_TO_B8, v); }
inline uint16_t b16_to_tower(uint16_t v) { return detail::apply_small_ct(B16_TO_TOWER, v); }
inline uint16_t tower_to_b16(uint16_t v) { return detail::apply_small_ct(TOWER_TO_B16, v); }
inline uint32_t b32_to_tower(uint32_t v) { return detail::apply_small_ct(B32_TO_TOWER, v); }
inline uint32_t tower_to_b32(uint32_t v) { return detail::apply_small_ct(TOWER_TO_B32, v); }
inline uint64_t b64_to_tower(uint64_t v) { return detail::apply64_sse(B64_TO_TOWER.data(), v); }
inline uint64_t tower_to_b64(uint64_t v) { return detail::apply64_sse(TOWER_TO_B64.data(), v); }

// Single values: B128 and B256 (each half with the same matrix).
B128 tower_to_poly(B128 v);
B128 poly_to_tower(B128 v);
B256 tower_to_poly(const B256& v);
B256 poly_to_tower(const B256& v);

// Runs of values; out may alias in exactly.
void tower_to_poly_batch(const B128* in, B128* out, size_t n);
void poly_to_tower_batch(const B128* in, B128* out, size_t n);
void tower_to_poly_batch(const B256* in, B256* out, size_t n);
void poly_to_tower_batch(const B256* in, B256* out, size_t n);

// The B128 and B256 conversions follow the kernel level (field/dispatch.h):
// rows selected by masks at the portable level, PSHUFB nibble tables at the
// PCLMULQDQ and AVX2 levels, GFNI affine maps at the AVX-512 level.

// T_0 .. T_63 in polynomial form (TOWER_TO_POLY rows 0..63).
std::array<B128, 64> tower_basis_b64_table();

// POLY_TO_TOWER of each entry.
std::array<B128, 128> to_tower_basis_array128(const std::array<B128, 128>& values);

// For each i in [start, end): TOWER_TO_POLY per half of values[i + a*b]. An
// index at or past the slice is an internal fault.
std::vector<B256> to_poly_basis_range(std::span<const B256> values, uint64_t a, uint64_t b, uint64_t start,
                                      uint64_t end);

// For each tower-form x: the pair (y, y), y = TOWER_TO_POLY(x) + 1 lifted into B256.
std::vector<std::pair<B256, B256>> to_poly_basis_b128_collect(std::span<const B128> values);

// POLY_TO_TOWER per half of each value.
std::vector<B256> to_tower_basis_collect(std::span<const B256> values);

// The basis of B256 over the subfield of s bytes (s = 2, 4, 8, 16): element d is
// the tower-form value with byte d*s equal to 1, returned in polynomial form.
// A byte position of 32 or more is an internal fault.
Result<std::vector<B256>> subfield_basis_elements(size_t s, size_t count);

// The dual basis element D_e for each e in [start, end) (e < 256), in polynomial
// form: Tr(T_i D_e) is 1 exactly when i = e.
Result<std::vector<B256>> dual_basis_elements(size_t start, size_t end);

// The eight bytes from which every dual element is spread over its 32 bytes.
inline constexpr std::array<uint8_t, 8> kDualBasisBytes = {0x29, 0xb0, 0x58, 0x05, 0xa6, 0x53, 0xa4, 0x52};

namespace detail {

// A GF(2)-linear map of Bytes-byte words as PSHUFB tables: t[k][j][s][n] is
// byte j of the image of n 16^(2k + s), the nibble n at nibble s of input
// byte k. The image of a word is the XOR over k, s of the entries its nibbles
// select; a kernel loads every table whole and selects inside registers, so
// no address depends on the word.
template <size_t Bytes>
struct NibbleTables {
  alignas(64) uint8_t t[Bytes][Bytes][2][16];
};

// row_byte(i, j): byte j of the image of unit vector i.
template <size_t Bytes, class RowByte>
constexpr NibbleTables<Bytes> build_nibble_tables(RowByte row_byte) {
  NibbleTables<Bytes> out{};
  for (size_t k = 0; k < Bytes; ++k)
    for (size_t s = 0; s < 2; ++s)
      for (size_t n = 0; n < 16; ++n)
        for (size_t b = 0; b < 4; ++b)
          if ((n >> b) & 1)
            for (size_t j = 0; j < Bytes; ++j) out.t[k][j][s][n] ^= row_byte(8 * k + 4 * s + b, j);
  return out;
}

// A conversion matrix in the shapes the kernels read: its rows, its 8 x 8
// blocks as GF2P8AFFINEQB matrices (qword 16 i + j maps input byte i into
// output byte j), and its nibble tables.
struct TowerMatrix {
  const B128* rows;
  const uint64_t* affine;
  const NibbleTables<16>* nibbles;
};

extern const NibbleTables<16> kTowerToPolyNibbles;
extern const NibbleTables<16> kPolyToTowerNibbles;
// TOWER_TO_B64 and B64_TO_TOWER, for the half products of the tower products.
extern const NibbleTables<8> kTowerToB64Nibbles;
extern const NibbleTables<8> kB64ToTowerNibbles;

// Rows of a 64 x 64 matrix, each four times over: one load gives a row to the
// four words of a 256-bit register.
struct SpreadRows64 {
  alignas(32) uint64_t r[64][4];
};
constexpr SpreadRows64 spread_rows(const std::array<uint64_t, 64>& rows) {
  SpreadRows64 s{};
  for (size_t i = 0; i < 64; ++i)
    for (size_t l = 0; l < 4; ++l) s.r[i][l] = rows[i];
  return s;
}
extern const SpreadRows64 kTowerToB64Spread;
extern const SpreadRows64 kB64ToTowerSpread;

alignas(64) extern const std::array<uint64_t, 256> kTowerToPolyAffine;
alignas(64) extern const std::array<uint64_t, 256> kPolyToTowerAffine;

// Block (i, j) of a row matrix: byte 7 - k of the qword holds, over the input
// bits e, whether row 8i + e has output bit 8j + k.
constexpr std::array<uint64_t, 256> build_affine_blocks(const std::array<B128, 128>& rows) {
  std::array<uint64_t, 256> out{};
  for (unsigned i = 0; i < 16; ++i)
    for (unsigned j = 0; j < 16; ++j) {
      uint64_t q = 0;
      for (unsigned k = 0; k < 8; ++k)
        for (unsigned e = 0; e < 8; ++e)
          if (bit_of(rows[8 * i + e], 8 * j + k)) q |= uint64_t{1} << (8 * (7 - k) + e);
      out[16 * i + j] = q;
    }
  return out;
}

// The kernels behind the conversions; the SSE one (rows selected by masks) is
// the reference twin.
struct TowerKernels {
  void (*apply128)(const TowerMatrix& m, const B128* in, B128* out, size_t n);
};
extern const TowerKernels kTowerKernelsSse;
extern const TowerKernels kTowerKernelsPclmul;
extern const TowerKernels kTowerKernelsAvx2;
extern const TowerKernels kTowerKernelsAvx512;

// Single values through the SSE reference kernel; the shuffle-table kernels
// take it for runs too short to fill their registers.
void apply128_sse(const TowerMatrix& m, const B128* in, B128* out, size_t n);

}  // namespace detail

}  // namespace morvat
