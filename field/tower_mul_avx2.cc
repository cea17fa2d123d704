// AVX2 twins of the tower products and inverses, without GFNI. Products by
// alpha and byte squares are PSHUFB nibble lookups as in the SSSE3 twin. The
// 64 x 64 conversions of more than four words go through the nibble tables,
// 16 words a pass; four or fewer select matrix rows by the sign bit of
// shifted copies of the words (VBLENDVPD), one bit of each a step, and a
// single word (in the inverses) four bits a step. The tower products stay in the B64 basis
// between their conversions (tower_mul.h). No branch and no address depends
// on an operand. Entered only after cpu_features().has_avx2_kernels().

#include <immintrin.h>

#include <array>

#include "field/byte_transpose.h"
#include "field/inverse.h"
#include "field/tower_mul.h"
#include "platform/cpu_features.h"

MORVAT_BEGIN_AVX2_KERNELS

namespace morvat::detail {
namespace {

struct ByteMapTables {
  alignas(16) std::array<uint8_t, 16> lo, hi;  // images of n and of n << 4
};

template <class Map>
constexpr ByteMapTables byte_map_tables(Map f) {
  ByteMapTables t{};
  for (unsigned n = 0; n < 16; ++n) {
    t.lo[n] = f(static_cast<uint8_t>(n));
    t.hi[n] = f(static_cast<uint8_t>(n << 4));
  }
  return t;
}

constexpr ByteMapTables kAlpha = byte_map_tables([](uint8_t x) { return (B8{x} * B8{0x20}).v; });
constexpr ByteMapTables kSquare = byte_map_tables([](uint8_t x) { return (B8{x} * B8{x}).v; });

inline __m128i load128u(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

inline uint64_t map_bytes(const ByteMapTables& t, uint64_t z) {
  const __m128i x = _mm_cvtsi64_si128(static_cast<long long>(z));
  const __m128i low = _mm_set1_epi8(0x0f);
  const __m128i r = _mm_xor_si128(_mm_shuffle_epi8(load128u(t.lo.data()), _mm_and_si128(x, low)),
                                  _mm_shuffle_epi8(load128u(t.hi.data()), _mm_and_si128(_mm_srli_epi16(x, 4), low)));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
}

inline __m256i select(__m256i row, __m256i sign) {
  return _mm256_castpd_si256(
      _mm256_blendv_pd(_mm256_setzero_pd(), _mm256_castsi256_pd(row), _mm256_castsi256_pd(sign)));
}

// One word: lane l of step s keeps row 60 - 4s + l when that bit is set, the
// bit brought to the sign by a shift of 3 - l, then 4 more each step.
inline uint64_t convert1(const uint64_t* rows, uint64_t v) {
  __m256i t = _mm256_sllv_epi64(_mm256_set1_epi64x(static_cast<long long>(v)), _mm256_setr_epi64x(3, 2, 1, 0));
  __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0;
#pragma GCC unroll 16
  for (int s = 0; s < 16; s += 2) {
    const __m256i t1 = _mm256_slli_epi64(t, 4);
    acc0 = _mm256_xor_si256(acc0, select(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + 60 - 4 * s)), t));
    acc1 = _mm256_xor_si256(acc1,
                            select(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + 56 - 4 * s)), t1));
    t = _mm256_slli_epi64(t, 8);
  }
  const __m256i acc = _mm256_xor_si256(acc0, acc1);
  const __m128i h = _mm_xor_si128(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_xor_si128(h, _mm_unpackhi_epi64(h, h))));
}

// Up to four words, one a lane: step s keeps row 63 - s of each word whose bit
// 63 - s is set. Four shifted copies make four short dependency chains.
inline void convert4(const SpreadRows64& rows, uint64_t* w, size_t n) {
  alignas(32) uint64_t buf[4] = {};
  for (size_t i = 0; i < n; ++i) buf[i] = w[i];
  const __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(buf));
  __m256i t0 = x, t1 = _mm256_slli_epi64(x, 1), t2 = _mm256_slli_epi64(x, 2), t3 = _mm256_slli_epi64(x, 3);
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  const auto row = [&](int i) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(rows.r[i])); };
#pragma GCC unroll 16
  for (int s = 0; s < 64; s += 4) {
    a0 = _mm256_xor_si256(a0, select(row(63 - s), t0));
    a1 = _mm256_xor_si256(a1, select(row(62 - s), t1));
    a2 = _mm256_xor_si256(a2, select(row(61 - s), t2));
    a3 = _mm256_xor_si256(a3, select(row(60 - s), t3));
    t0 = _mm256_slli_epi64(t0, 4);
    t1 = _mm256_slli_epi64(t1, 4);
    t2 = _mm256_slli_epi64(t2, 4);
    t3 = _mm256_slli_epi64(t3, 4);
  }
  _mm256_store_si256(reinterpret_cast<__m256i*>(buf), _mm256_xor_si256(_mm256_xor_si256(a0, a1), _mm256_xor_si256(a2, a3)));
  for (size_t i = 0; i < n; ++i) w[i] = buf[i];
}

// Up to 16 words through the nibble tables: register k holds byte k of every
// word, its low nibbles in the low lane and its high nibbles in the high
// lane, so one VPSHUFB applies both nibbles' tables of one output byte.
inline void convert16(const NibbleTables<8>& t, uint64_t* w, size_t n) {
  alignas(32) uint64_t buf[16] = {};
  for (size_t i = 0; i < n; ++i) buf[i] = w[i];
  __m128i r[8];
  for (unsigned i = 0; i < 8; ++i) r[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(buf + 2 * i));
  words_to_bytes(r);
  const __m128i low = _mm_set1_epi8(0x0f);
  __m256i nib[8];
  for (unsigned k = 0; k < 8; ++k)
    nib[k] = _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(r[k], 4), low), _mm_and_si128(r[k], low));
  for (unsigned j = 0; j < 8; ++j) {
    __m256i a = _mm256_setzero_si256(), b = a;
    for (unsigned k = 0; k < 8; k += 2) {
      a = _mm256_xor_si256(a, _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(t.t[k][j])), nib[k]));
      b = _mm256_xor_si256(
          b, _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(t.t[k + 1][j])), nib[k + 1]));
    }
    const __m256i c = _mm256_xor_si256(a, b);
    r[j] = _mm_xor_si128(_mm256_castsi256_si128(c), _mm256_extracti128_si256(c, 1));
  }
  bytes_to_words(r);
  for (unsigned i = 0; i < 8; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(buf + 2 * i), r[i]);
  for (size_t i = 0; i < n; ++i) w[i] = buf[i];
}

// Four words or fewer by the rows, more by the nibble tables (one pass
// costs about as much as two of four words by the rows).
inline void convert_n(const SpreadRows64& rows, const NibbleTables<8>& t, uint64_t* w, size_t n) {
  if (n <= 4) {
    convert4(rows, w, n);
  } else {
    for (size_t i = 0; i < n; i += 16) convert16(t, w + i, n - i < 16 ? n - i : 16);
  }
}

struct Avx2Ops {
  static uint64_t alpha(uint64_t z) { return map_bytes(kAlpha, z); }
  static uint64_t square_bytes(uint64_t z) { return map_bytes(kSquare, z); }
  static uint64_t mul8(uint64_t a, uint64_t b) { return tower::SseOps::mul8(a, b); }
  static uint64_t to_b64(uint64_t v) { return convert1(TOWER_TO_B64.data(), v); }
  static uint64_t from_b64(uint64_t v) { return convert1(B64_TO_TOWER.data(), v); }
  static void to_b64_n(uint64_t* w, size_t n) { convert_n(kTowerToB64Spread, kTowerToB64Nibbles, w, n); }
  static void from_b64_n(uint64_t* w, size_t n) { convert_n(kB64ToTowerSpread, kB64ToTowerNibbles, w, n); }
};

// The level code comes from baseline headers; flatten pulls it into these
// wide entry points so the byte operations inline.
[[gnu::flatten]] B128 mul128_avx2(B128 a, B128 b) { return tower::b128_mul_b64form<Avx2Ops>(a, b); }
// Named locals: the frame is realigned for them, whatever the caller's slot.
[[gnu::flatten]] B256Out mul256_avx2(const B256& a, const B256& b) {
  const B256 r = tower::b256_mul_b64form<Avx2Ops>(a, b);
  return B256Out::of(r);
}
[[gnu::flatten]] uint64_t inverse8_avx2(uint64_t a) { return tower::inv8<Avx2Ops>(a); }
[[gnu::flatten]] uint64_t inverse16_avx2(uint64_t a) { return tower::inv16<Avx2Ops>(a); }
[[gnu::flatten]] uint64_t inverse32_avx2(uint64_t a) { return tower::inv32<Avx2Ops>(a); }
[[gnu::flatten]] uint64_t inverse64_avx2(uint64_t a) { return tower::inv64<Avx2Ops>(a); }
[[gnu::flatten]] uint64_t mul32_avx2(uint64_t a, uint64_t b) { return tower::mul32<Avx2Ops>(a, b); }
[[gnu::flatten]] B128 inverse128_avx2(B128 a) { return tower::inv128<Avx2Ops>(a); }
[[gnu::flatten]] B256Out inverse256_avx2(const B256& a) {
  const B256 r = tower::inv256<Avx2Ops>(a);
  return B256Out::of(r);
}

}  // namespace

const TowerMulKernels kTowerMulAvx2 = {&mul128_avx2, &mul256_avx2};
const InverseKernels kInverseAvx2 = {&inverse8_avx2,  &inverse16_avx2,  &inverse32_avx2, &inverse64_avx2,
                                     &mul32_avx2,     &inverse128_avx2, &inverse256_avx2};

}  // namespace morvat::detail

MORVAT_END_AVX2_KERNELS
