// AVX2 forms of the Keccak skip kernel's row sums and quadratic sums. A
// coefficient (32 bytes, or its 32 B8 coordinates) fills one register: a row
// sum adds it with one read-modify-write a selected row, and on the first
// extension coset each product of two plane extensions is scaled and added
// with two table rows and one read-modify-write of its point's sums (two
// constraints sharing it). Entered only after
// cpu_features().has_avx2_kernels().

#include <immintrin.h>

#include "chiplets/hash/keccak_skip.h"
#include "platform/cpu_features.h"

MORVAT_BEGIN_AVX2_KERNELS

namespace morvat::detail {
namespace {

// 32 B8 values times x: a doubling, and the modulus's low part
// x^4 + x^3 + x + 1 where the top bit fell out.
inline __m256i times_x(__m256i v) {
  const __m256i top = _mm256_cmpgt_epi8(_mm256_setzero_si256(), v);
  return _mm256_xor_si256(_mm256_add_epi8(v, v), _mm256_and_si256(top, _mm256_set1_epi8(0x1b)));
}

// The coefficient's coordinates times every low nibble (lo[v] = v c) and
// every high nibble (hi[v] = (v x^4) c).
struct Multiples {
  __m256i lo[16];
  __m256i hi[16];
};

inline void multiples(const uint8_t* c, Multiples& m) {
  __m256i pow[8];
  pow[0] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
  for (unsigned b = 1; b < 8; ++b) pow[b] = times_x(pow[b - 1]);
  m.lo[0] = m.hi[0] = _mm256_setzero_si256();
  for (unsigned v = 1; v < 16; ++v) {
    const unsigned bit = 31 - static_cast<unsigned>(__builtin_clz(v));
    m.lo[v] = _mm256_xor_si256(m.lo[v ^ (1u << bit)], pow[bit]);
    m.hi[v] = _mm256_xor_si256(m.hi[v ^ (1u << bit)], pow[4 + bit]);
  }
}

}  // namespace

void keccak_quad_coset_avx2(const uint8_t* ext, const uint16_t* inputs, const uint8_t* coef, const uint8_t* mul,
                            uint8_t* acc) {
  Multiples m0, m1;
  for (unsigned j = 0; j < kKeccakSkipRoots; j += 2) {
    multiples(coef + 32 * j, m0);
    multiples(coef + 32 * (j + 1), m1);
    const uint8_t* a0 = ext + 64 * static_cast<size_t>(inputs[2 * j]);
    const uint8_t* b0 = ext + 64 * static_cast<size_t>(inputs[2 * j + 1]);
    const uint8_t* a1 = ext + 64 * static_cast<size_t>(inputs[2 * j + 2]);
    const uint8_t* b1 = ext + 64 * static_cast<size_t>(inputs[2 * j + 3]);
    for (unsigned p = 0; p < 64; ++p) {
      const unsigned q0 = mul[(static_cast<unsigned>(a0[p]) << 8) | b0[p]];
      const unsigned q1 = mul[(static_cast<unsigned>(a1[p]) << 8) | b1[p]];
      auto* r = reinterpret_cast<__m256i*>(acc + 32 * p);
      const __m256i t0 = _mm256_xor_si256(m0.lo[q0 & 15], m0.hi[q0 >> 4]);
      const __m256i t1 = _mm256_xor_si256(m1.lo[q1 & 15], m1.hi[q1 >> 4]);
      _mm256_storeu_si256(r, _mm256_xor_si256(_mm256_loadu_si256(r), _mm256_xor_si256(t0, t1)));
    }
  }
}

void keccak_row_sums_avx2(const uint64_t* masks, const uint8_t* coef, uint8_t* row_lin, uint8_t* row_quad) {
  auto* lin = reinterpret_cast<__m256i*>(row_lin);
  auto* quad = reinterpret_cast<__m256i*>(row_quad);
  for (unsigned j = 0; j < kKeccakSkipRoots; ++j) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coef + 32 * j));
    for (uint64_t m = masks[2 * j]; m != 0; m &= m - 1) {
      __m256i* r = lin + __builtin_ctzll(m);
      _mm256_storeu_si256(r, _mm256_xor_si256(_mm256_loadu_si256(r), c));
    }
    for (uint64_t m = masks[2 * j + 1]; m != 0; m &= m - 1) {
      __m256i* r = quad + __builtin_ctzll(m);
      _mm256_storeu_si256(r, _mm256_xor_si256(_mm256_loadu_si256(r), c));
    }
  }
}

}  // namespace morvat::detail

MORVAT_END_AVX2_KERNELS
