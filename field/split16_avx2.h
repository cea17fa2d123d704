#pragma once

// The building blocks the AVX2 split-form kernels share (the B16 lane layers
// and the weighted sums): 32-byte loads and stores, and a map's four nibble
// tables held in registers. Every function carries the AVX2 target itself and
// has internal linkage, so this header is included before the kernels'
// regions open like any other; only code in an AVX2 region, entered after
// cpu_features().has_avx2_kernels(), may call it.

#include <immintrin.h>

#include <cstdint>

#include "field/lane_ntt_split16.h"
#include "platform/cpu_features.h"

namespace morvat::detail::split16 {

#define MORVAT_SPLIT16_INLINE MORVAT_AVX2_FUNCTION static inline

MORVAT_SPLIT16_INLINE __m256i ld(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
MORVAT_SPLIT16_INLINE void st(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

// A map's four tables, as its SplitMulTable16 holds them.
struct Tables {
  __m256i a, b, c, d;
};
MORVAT_SPLIT16_INLINE Tables load_tables(const SplitMulTable16& t) {
  return {ld(t.t[0].data()), ld(t.t[1].data()), ld(t.t[2].data()), ld(t.t[3].data())};
}

// The image of a unit whose four index vectors lie at idx (128 bytes, the
// order of split16_weight_indices): the sum of the four shuffles.
MORVAT_SPLIT16_INLINE __m256i apply(const Tables& t, const uint8_t* idx) {
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(t.a, ld(idx)), _mm256_shuffle_epi8(t.b, ld(idx + 32))),
                          _mm256_xor_si256(_mm256_shuffle_epi8(t.c, ld(idx + 64)), _mm256_shuffle_epi8(t.d, ld(idx + 96))));
}

#undef MORVAT_SPLIT16_INLINE

}  // namespace morvat::detail::split16
