#pragma once

// 64 x 64 -> 128-bit carry-less products. The portable form is the reference
// and the compile-time path; the PCLMULQDQ form is what runs. Both take the
// same time for every operand: no branch or index depends on the values.

#include <emmintrin.h>
#include <smmintrin.h>
#include <wmmintrin.h>

#include <cstdint>
#include <type_traits>

namespace morvat {

struct U128 {
  uint64_t lo = 0;
  uint64_t hi = 0;
  friend constexpr bool operator==(const U128&, const U128&) = default;
};

constexpr U128 clmul64_portable(uint64_t a, uint64_t b) {
  uint64_t lo = 0, hi = 0;
  lo ^= a & (0 - (b & 1));
  for (int i = 1; i < 64; ++i) {
    const uint64_t m = 0 - ((b >> i) & 1);
    lo ^= (a << i) & m;
    hi ^= (a >> (64 - i)) & m;
  }
  return {lo, hi};
}

inline U128 clmul64_pclmul(uint64_t a, uint64_t b) {
  const __m128i p = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                         _mm_cvtsi64_si128(static_cast<long long>(b)), 0x00);
  return {static_cast<uint64_t>(_mm_cvtsi128_si64(p)),
          static_cast<uint64_t>(_mm_extract_epi64(p, 1))};
}

constexpr U128 clmul64(uint64_t a, uint64_t b) {
  if (std::is_constant_evaluated()) return clmul64_portable(a, b);
  return clmul64_pclmul(a, b);
}

}  // namespace morvat
