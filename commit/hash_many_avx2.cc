/*
 * Hashes single-chunk inputs with BLAKE3 eight at a time, one input to each 32-bit lane of the
 * AVX2 registers. Lanes supplies the vector steps for the included hash_group: message blocks are
 * transposed on the way in, digests on the way out. The two entries check the shape, then pass on
 * groups of eight. The caller must know that the processor has AVX2.
 */
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "commit/hash_many.h"
#include "platform/internal_fault.h"

// Only AVX2 here: the kernel must run on every processor that reports it.
_Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")

namespace morvat::detail {
namespace {

// Eight inputs a step.
struct Lanes {
  using V = __m256i;
  static constexpr size_t kN = 8;
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
  static V set1(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static V rot16(V x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15,
                                                  14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
  }
  static V rot12(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
  // A right rotation by whole bytes is one shuffle. 0x11223344 lies as bytes 44 33 22 11; taking
  // bytes 1, 2, 3, 0 gives 33 22 11 44, which is 0x44112233.
  static V rot8(V x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14,
                                                  13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
  }
  static V rot7(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

  // Row j of r becomes column j (8 x 8 words).
  static void transpose(V r[8]) {
    V t[8], u[8];
    for (int k = 0; k < 4; ++k) {
      t[2 * k] = _mm256_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
      t[2 * k + 1] = _mm256_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
    }
    for (int k = 0; k < 2; ++k) {
      u[4 * k + 0] = _mm256_unpacklo_epi64(t[4 * k], t[4 * k + 2]);
      u[4 * k + 1] = _mm256_unpackhi_epi64(t[4 * k], t[4 * k + 2]);
      u[4 * k + 2] = _mm256_unpacklo_epi64(t[4 * k + 1], t[4 * k + 3]);
      u[4 * k + 3] = _mm256_unpackhi_epi64(t[4 * k + 1], t[4 * k + 3]);
    }
    // The unpacks stay inside 128-bit halves, so u[w] holds columns w and w + 4 of rows 0 to 3,
    // and u[4 + w] those of rows 4 to 7. 0x20 joins the low halves, 0x31 the high ones.
    for (int w = 0; w < 4; ++w) {
      r[w] = _mm256_permute2x128_si256(u[w], u[4 + w], 0x20);
      r[w + 4] = _mm256_permute2x128_si256(u[w], u[4 + w], 0x31);
    }
  }
  // Leaves word i of the eight blocks in m[i]. It reads a full 64 bytes per lane, so a shorter
  // tail must be filled out first.
  static void load_block(const uint8_t* const* lanes, size_t offset, V m[16]) {
    for (size_t k = 0; k < 2; ++k) {
      for (size_t j = 0; j < 8; ++j) m[8 * k + j] = _mm256_loadu_si256(reinterpret_cast<const V*>(lanes[j] + offset + 32 * k));
      transpose(m + 8 * k);
    }
  }
  static void store_digests(const V h[8], uint8_t* out) {
    // transpose works in place and h is const, hence the copy.
    V a[8] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]};
    transpose(a);
    for (size_t j = 0; j < 8; ++j) _mm256_storeu_si256(reinterpret_cast<V*>(out + 32 * j), a[j]);
  }
};

#include "commit/hash_many_lanes.inc"

}  // namespace

void hash_many_lanes_avx2(const uint8_t* const* inputs, size_t count, size_t len, const uint8_t* suffix,
                          size_t suffix_len, uint8_t* out) {
  // Only full groups are taken: a count of 12 is refused, while 0 passes and writes nothing.
  if (count % Lanes::kN != 0 || len + suffix_len > kBlake3ChunkLen) internal_fault("hash_many_lanes_avx2: bad shape");
  for (size_t g = 0; g < count; g += Lanes::kN) hash_group(inputs + g, len, suffix, suffix_len, out + 32 * g);
}

void hash_many_padded_avx2(const uint8_t* const* inputs, size_t count, size_t len, uint8_t* out) {
  if (count % Lanes::kN != 0 || len > kBlake3ChunkLen) internal_fault("hash_many_padded_avx2: bad shape");
  for (size_t g = 0; g < count; g += Lanes::kN) hash_group<true>(inputs + g, len, nullptr, 0, out + 32 * g);
}

}  // namespace morvat::detail

_Pragma("GCC pop_options")
