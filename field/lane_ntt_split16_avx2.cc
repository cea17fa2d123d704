// AVX2 split-form B16 lane layers. Entered only after
// cpu_features().has_avx2_kernels() (through the AVX2 kernel level).

#include <immintrin.h>

#include "field/lane_ntt_split16.h"
#include "field/split16_avx2.h"
#include "platform/cpu_features.h"

MORVAT_BEGIN_AVX2_KERNELS

namespace morvat::detail {
namespace {

using split16::ld;
using split16::load_tables;
using split16::st;
using split16::Tables;

// w x for the sixteen values of a unit: in the low half the low bytes'
// nibbles 0 and 1 and, swapped over, the high bytes' 2 and 3; in the high
// half the same indices the other way round.
inline __m256i mul(__m256i x, const Tables& t) {
  const __m256i nib = _mm256_set1_epi8(0x0f);
  const __m256i xs = _mm256_permute2x128_si256(x, x, 0x01);
  const __m256i l = _mm256_and_si256(x, nib), h = _mm256_and_si256(_mm256_srli_epi16(x, 4), nib);
  const __m256i ls = _mm256_and_si256(xs, nib), hs = _mm256_and_si256(_mm256_srli_epi16(xs, 4), nib);
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(t.a, l), _mm256_shuffle_epi8(t.b, h)),
                          _mm256_xor_si256(_mm256_shuffle_epi8(t.c, ls), _mm256_shuffle_epi8(t.d, hs)));
}

// The two rows of each unit trade places.
inline __m256i swap_rows(__m256i x) { return _mm256_shuffle_epi32(x, 0x4e); }

inline __m256i low_rows() { return _mm256_set_epi64x(0, -1, 0, -1); }

}  // namespace

void split16_from_rows_avx2(const B16* rows, size_t units, uint8_t* out) {
  // Within each row its low bytes, then its high bytes; then the two rows'
  // low halves side by side.
  const __m256i gather = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10,
                                          12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  for (size_t q = 0; q < units; ++q) {
    const __m256i x = _mm256_shuffle_epi8(ld(rows + 16 * q), gather);
    st(out + 32 * q, _mm256_permute4x64_epi64(x, 0xd8));
  }
}

void split16_layer_avx2(uint8_t* data, size_t units, uint32_t layer, const SplitMulTable16* tables, bool forward) {
  if (layer == 0) {
    const __m256i lo = low_rows(), hi = _mm256_xor_si256(lo, _mm256_set1_epi8(-1));
    for (size_t q = 0; q < units; ++q) {
      const Tables t = load_tables(tables[q]);
      __m256i x = ld(data + 32 * q);
      if (forward) {
        x = _mm256_xor_si256(x, _mm256_and_si256(mul(swap_rows(x), t), lo));
        x = _mm256_xor_si256(x, _mm256_and_si256(swap_rows(x), hi));
      } else {
        x = _mm256_xor_si256(x, _mm256_and_si256(swap_rows(x), hi));
        x = _mm256_xor_si256(x, _mm256_and_si256(mul(swap_rows(x), t), lo));
      }
      st(data + 32 * q, x);
    }
    return;
  }
  const size_t half = size_t{1} << (layer - 1);
  for (size_t j = 0; j < units / (2 * half); ++j) {
    const Tables t = load_tables(tables[j]);
    uint8_t* u = data + 64 * half * j;
    uint8_t* v = u + 32 * half;
    for (size_t s = 0; s < half; ++s) {
      __m256i a = ld(u + 32 * s), b = ld(v + 32 * s);
      if (forward) {
        a = _mm256_xor_si256(a, mul(b, t));
        b = _mm256_xor_si256(b, a);
      } else {
        b = _mm256_xor_si256(b, a);
        a = _mm256_xor_si256(a, mul(b, t));
      }
      st(u + 32 * s, a);
      st(v + 32 * s, b);
    }
  }
}

void split16_to_lanes_avx2(const uint8_t* data, size_t units, B16* out, size_t stride) {
  // Back to rows of eight lanes (the inverse of the gather), then an 8 x 8
  // transpose of 16-bit cells in each 128-bit half: rows 0..7 of a run of 16
  // in the low halves, rows 8..15 in the high ones.
  const __m256i scatter = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10,
                                           3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  for (size_t q0 = 0; q0 < units; q0 += 8) {
    __m256i row[8];  // row[p]: rows 2 (q0 + p), 2 (q0 + p) + 1
    for (size_t p = 0; p < 8; ++p)
      row[p] = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(ld(data + 32 * (q0 + p)), 0xd8), scatter);
    __m256i r[8];  // r[i]: row i in the low half, row i + 8 in the high half
    for (size_t p = 0; p < 4; ++p) {
      r[2 * p] = _mm256_permute2x128_si256(row[p], row[p + 4], 0x20);
      r[2 * p + 1] = _mm256_permute2x128_si256(row[p], row[p + 4], 0x31);
    }
    const __m256i t0 = _mm256_unpacklo_epi16(r[0], r[1]), t1 = _mm256_unpackhi_epi16(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi16(r[2], r[3]), t3 = _mm256_unpackhi_epi16(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi16(r[4], r[5]), t5 = _mm256_unpackhi_epi16(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi16(r[6], r[7]), t7 = _mm256_unpackhi_epi16(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi32(t0, t2), u1 = _mm256_unpackhi_epi32(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi32(t1, t3), u3 = _mm256_unpackhi_epi32(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi32(t4, t6), u5 = _mm256_unpackhi_epi32(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi32(t5, t7), u7 = _mm256_unpackhi_epi32(t5, t7);
    B16* base = out + 2 * q0;
    st(base + 0 * stride, _mm256_unpacklo_epi64(u0, u4));
    st(base + 1 * stride, _mm256_unpackhi_epi64(u0, u4));
    st(base + 2 * stride, _mm256_unpacklo_epi64(u1, u5));
    st(base + 3 * stride, _mm256_unpackhi_epi64(u1, u5));
    st(base + 4 * stride, _mm256_unpacklo_epi64(u2, u6));
    st(base + 5 * stride, _mm256_unpackhi_epi64(u2, u6));
    st(base + 6 * stride, _mm256_unpacklo_epi64(u3, u7));
    st(base + 7 * stride, _mm256_unpackhi_epi64(u3, u7));
  }
}

}  // namespace morvat::detail

MORVAT_END_AVX2_KERNELS
