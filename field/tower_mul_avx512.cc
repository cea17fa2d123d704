// AVX-512 and GFNI twins of the tower products and inverses: the same level
// code over other byte-level operations. The tower byte field is the field of
// GF2P8MULB (x^8 + x^4 + x^3 + x + 1), so byte products, squares and products
// by alpha are single instructions; the 64 x 64 conversions select eight rows
// a step with one vptestmq mask. Entered only after
// cpu_features().has_avx512_kernels().

#include <immintrin.h>

#include "field/inverse.h"
#include "field/tower_mul.h"
#include "platform/cpu_features.h"

MORVAT_BEGIN_AVX512_KERNELS

namespace morvat::detail {

namespace {

inline uint64_t gf_mul_bytes(uint64_t a, uint64_t b) {
  const __m128i p = _mm_gf2p8mul_epi8(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                      _mm_cvtsi64_si128(static_cast<long long>(b)));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(p));
}

// Lane q of a step tests bit 8s + q and masks row 8s + q.
inline uint64_t apply64_avx512(const uint64_t* rows, uint64_t v) {
  const __m512i vv = _mm512_set1_epi64(static_cast<long long>(v));
  const __m512i* r = reinterpret_cast<const __m512i*>(rows);
  __m512i bits = _mm512_set_epi64(128, 64, 32, 16, 8, 4, 2, 1);
  __m512i acc0 = _mm512_setzero_si512(), acc1 = _mm512_setzero_si512();
#pragma GCC unroll 4
  for (unsigned s = 0; s < 8; s += 2) {
    const __mmask8 k0 = _mm512_test_epi64_mask(vv, bits);
    const __mmask8 k1 = _mm512_test_epi64_mask(vv, _mm512_slli_epi64(bits, 8));
    bits = _mm512_slli_epi64(bits, 16);
    acc0 = _mm512_mask_xor_epi64(acc0, k0, acc0, _mm512_load_si512(r + s));
    acc1 = _mm512_mask_xor_epi64(acc1, k1, acc1, _mm512_load_si512(r + s + 1));
  }
  const __m512i acc = _mm512_xor_si512(acc0, acc1);
  const __m256i h = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xf, acc, 0),
                                     _mm512_maskz_extracti64x4_epi64(0xf, acc, 1));
  const __m128i q = _mm_xor_si128(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_xor_si128(q, _mm_unpackhi_epi64(q, q))));
}

struct Avx512Ops {
  static uint64_t alpha(uint64_t z) { return gf_mul_bytes(z, 0x2020202020202020ull); }
  static uint64_t square_bytes(uint64_t z) { return gf_mul_bytes(z, z); }
  static uint64_t mul8(uint64_t a, uint64_t b) { return gf_mul_bytes(a, b) & 0xff; }
  static uint64_t to_b64(uint64_t v) { return apply64_avx512(TOWER_TO_B64.data(), v); }
  static uint64_t from_b64(uint64_t v) { return apply64_avx512(B64_TO_TOWER.data(), v); }
};

// The level code comes from baseline headers; flatten pulls it into these
// wide entry points so the byte operations inline.
[[gnu::flatten]] B128 mul128_avx512(B128 a, B128 b) { return tower::b128_mul<Avx512Ops>(a, b); }
// Named locals: the frame is realigned for them, whatever the caller's slot.
[[gnu::flatten]] B256Out mul256_avx512(const B256& a, const B256& b) {
  const B256 r = tower::b256_mul<Avx512Ops>(a, b);
  return B256Out::of(r);
}
[[gnu::flatten]] uint64_t inverse8_avx512(uint64_t a) { return tower::inv8<Avx512Ops>(a); }
[[gnu::flatten]] uint64_t inverse16_avx512(uint64_t a) { return tower::inv16<Avx512Ops>(a); }
[[gnu::flatten]] uint64_t inverse32_avx512(uint64_t a) { return tower::inv32<Avx512Ops>(a); }
[[gnu::flatten]] uint64_t inverse64_avx512(uint64_t a) { return tower::inv64<Avx512Ops>(a); }
[[gnu::flatten]] uint64_t mul32_avx512(uint64_t a, uint64_t b) { return tower::mul32<Avx512Ops>(a, b); }
[[gnu::flatten]] B128 inverse128_avx512(B128 a) { return tower::inv128<Avx512Ops>(a); }
[[gnu::flatten]] B256Out inverse256_avx512(const B256& a) {
  const B256 r = tower::inv256<Avx512Ops>(a);
  return B256Out::of(r);
}

}  // namespace

const TowerMulKernels kTowerMulAvx512 = {&mul128_avx512, &mul256_avx512};
const InverseKernels kInverseAvx512 = {&inverse8_avx512,  &inverse16_avx512,  &inverse32_avx512, &inverse64_avx512,
                                       &mul32_avx512,     &inverse128_avx512, &inverse256_avx512};

}  // namespace morvat::detail

MORVAT_END_AVX512_KERNELS
