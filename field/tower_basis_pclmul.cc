// SSSE3 twin of the conversion kernel: PSHUFB nibble tables on 16 values a
// pass. The 16 values are transposed so that register k holds byte k of each;
// every nibble of a byte position then selects, in one PSHUFB of a 16-entry
// table, its contribution to one output byte of all 16 values at once (32
// nibble positions x 16 output bytes = 512 shuffles a pass), and the result is
// transposed back. The tables are loaded whole and indexed only inside
// registers, so no address depends on the values. Runs shorter than a pass go
// through the reference kernel.

#include <tmmintrin.h>

#include "field/byte_transpose.h"
#include "field/tower_basis.h"

namespace morvat::detail {
namespace {

inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

void apply16(const NibbleTables<16>& t, const B128* in, B128* out) {
  __m128i m[16];
  for (unsigned i = 0; i < 16; ++i) m[i] = load(in + i);
  transpose16x16(m);
  const __m128i low = _mm_set1_epi8(0x0f);
  __m128i nib[16][2];
  for (unsigned k = 0; k < 16; ++k) {
    nib[k][0] = _mm_and_si128(m[k], low);
    nib[k][1] = _mm_and_si128(_mm_srli_epi16(m[k], 4), low);
  }
  // Output bytes four at a time: four accumulators and the nibble in use fit
  // the registers beside the tables being loaded.
  for (unsigned j = 0; j < 16; j += 4) {
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    for (unsigned k = 0; k < 16; ++k)
      for (unsigned s = 0; s < 2; ++s) {
        const __m128i x = nib[k][s];
        a0 = _mm_xor_si128(a0, _mm_shuffle_epi8(load(t.t[k][j][s]), x));
        a1 = _mm_xor_si128(a1, _mm_shuffle_epi8(load(t.t[k][j + 1][s]), x));
        a2 = _mm_xor_si128(a2, _mm_shuffle_epi8(load(t.t[k][j + 2][s]), x));
        a3 = _mm_xor_si128(a3, _mm_shuffle_epi8(load(t.t[k][j + 3][s]), x));
      }
    m[j] = a0;
    m[j + 1] = a1;
    m[j + 2] = a2;
    m[j + 3] = a3;
  }
  transpose16x16(m);
  for (unsigned i = 0; i < 16; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), m[i]);
}

void apply128_pshufb(const TowerMatrix& m, const B128* in, B128* out, size_t n) {
  size_t j = 0;
  for (; j + 16 <= n; j += 16) apply16(*m.nibbles, in + j, out + j);
  apply128_sse(m, in + j, out + j, n - j);
}

}  // namespace

const TowerKernels kTowerKernelsPclmul = {&apply128_pshufb};

}  // namespace morvat::detail
