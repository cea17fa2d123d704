// AVX2 twin of the conversion kernel: the PSHUFB nibble tables of the SSSE3
// twin on 32 values a pass, values i and i + 16 in the two lanes of register
// i, each table broadcast to both lanes. No GFNI. Runs shorter than a pass go
// through the SSSE3 twin. Entered only after cpu_features().has_avx2_kernels().

#include <immintrin.h>

#include "field/byte_transpose.h"
#include "field/tower_basis.h"
#include "platform/cpu_features.h"

MORVAT_BEGIN_AVX2_KERNELS

namespace morvat::detail {
namespace {

inline __m256i table(const uint8_t* p) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

void apply32(const NibbleTables<16>& t, const B128* in, B128* out) {
  __m256i m[16];
  for (unsigned i = 0; i < 16; ++i)
    m[i] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(in + 16 + i), reinterpret_cast<const __m128i*>(in + i));
  transpose16x16(m);
  const __m256i low = _mm256_set1_epi8(0x0f);
  __m256i nib[16][2];
  for (unsigned k = 0; k < 16; ++k) {
    nib[k][0] = _mm256_and_si256(m[k], low);
    nib[k][1] = _mm256_and_si256(_mm256_srli_epi16(m[k], 4), low);
  }
  for (unsigned j = 0; j < 16; j += 4) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    for (unsigned k = 0; k < 16; ++k)
      for (unsigned s = 0; s < 2; ++s) {
        const __m256i x = nib[k][s];
        a0 = _mm256_xor_si256(a0, _mm256_shuffle_epi8(table(t.t[k][j][s]), x));
        a1 = _mm256_xor_si256(a1, _mm256_shuffle_epi8(table(t.t[k][j + 1][s]), x));
        a2 = _mm256_xor_si256(a2, _mm256_shuffle_epi8(table(t.t[k][j + 2][s]), x));
        a3 = _mm256_xor_si256(a3, _mm256_shuffle_epi8(table(t.t[k][j + 3][s]), x));
      }
    m[j] = a0;
    m[j + 1] = a1;
    m[j + 2] = a2;
    m[j + 3] = a3;
  }
  transpose16x16(m);
  for (unsigned i = 0; i < 16; ++i)
    _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(out + 16 + i), reinterpret_cast<__m128i*>(out + i), m[i]);
}

void apply128_avx2(const TowerMatrix& m, const B128* in, B128* out, size_t n) {
  size_t j = 0;
  for (; j + 32 <= n; j += 32) apply32(*m.nibbles, in + j, out + j);
  kTowerKernelsPclmul.apply128(m, in + j, out + j, n - j);
}

}  // namespace

const TowerKernels kTowerKernelsAvx2 = {&apply128_avx2};

}  // namespace morvat::detail

MORVAT_END_AVX2_KERNELS
