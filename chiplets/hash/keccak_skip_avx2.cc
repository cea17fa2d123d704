// AVX2 forms of the Keccak skip kernel's row sums and quadratic sums. A row
// sum is held in registers and adds one table entry (a sum of four
// coefficients) a nibble of its transposed masks. On the first extension
// coset the products of two plane extensions are taken 32 at a time on their
// split forms, and each coefficient coordinate scales 16 points a shuffle
// from a precomputed table row. Entered only after
// cpu_features().has_avx2_kernels().

#include <immintrin.h>

#include "chiplets/hash/keccak_skip.h"
#include "platform/cpu_features.h"

MORVAT_BEGIN_AVX2_KERNELS

namespace morvat::detail {
namespace {

// 32 products of split forms, as their low and high nibbles (Karatsuba over
// B4, B4 products by logarithms, keccak_split_products).
struct SplitProduct {
  __m256i log, exp, times_t0, times_t1, nibble;

  explicit SplitProduct(const KeccakSplitProducts& t)
      : log(_mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.log)))),
        exp(_mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.exp)))),
        times_t0(_mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.times_t0)))),
        times_t1(_mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t.times_t1)))),
        nibble(_mm256_set1_epi8(15)) {}

  // A sum of logarithms brought below 15; a zero factor's 0xc0 keeps the sum
  // at 0x80 or above, where the power lookup gives 0.
  __m256i b4_mul(__m256i la, __m256i lb) const {
    const __m256i s = _mm256_adds_epu8(la, lb);
    return _mm256_shuffle_epi8(exp, _mm256_min_epu8(s, _mm256_sub_epi8(s, nibble)));
  }

  void operator()(__m256i a, __m256i b, __m256i& lo, __m256i& hi) const {
    const __m256i a0 = _mm256_and_si256(a, nibble), a1 = _mm256_and_si256(_mm256_srli_epi16(a, 4), nibble);
    const __m256i b0 = _mm256_and_si256(b, nibble), b1 = _mm256_and_si256(_mm256_srli_epi16(b, 4), nibble);
    const __m256i m0 = b4_mul(_mm256_shuffle_epi8(log, a0), _mm256_shuffle_epi8(log, b0));
    const __m256i m1 = b4_mul(_mm256_shuffle_epi8(log, a1), _mm256_shuffle_epi8(log, b1));
    const __m256i m2 =
        b4_mul(_mm256_shuffle_epi8(log, _mm256_xor_si256(a0, a1)), _mm256_shuffle_epi8(log, _mm256_xor_si256(b0, b1)));
    lo = _mm256_xor_si256(m0, _mm256_shuffle_epi8(times_t0, m1));
    hi = _mm256_xor_si256(_mm256_xor_si256(m2, m0), _mm256_shuffle_epi8(times_t1, m1));
  }
};

}  // namespace

// A chunk of 32 constraints at a time: their products on the 64 points of
// each block become index vectors (points 16 q .. 16 q + 15, low nibbles in
// the low half, high nibbles in the high half), then each pair of
// coordinates runs over the chunk with its sums in registers, block after
// block: one table row (the coordinate's multiples of every low and every
// high nibble) scales 16 points per shuffle, and the chunk's rows (32 KB)
// are still in the cache for the second block. The two halves of a sum are
// added at the end.
// The products of a chunk's 32 constraints on one block, as index vectors.
// Kept out of line: held in registers across the scaling passes, the
// product's five constants would push their sums onto the stack.
__attribute__((noinline)) static void chunk_products(const uint8_t* ext, const uint16_t* inputs, unsigned j0,
                                              __m256i* idx) {
  const SplitProduct mul(keccak_split_products());
  for (unsigned jj = 0; jj < kKeccakQuadChunk; ++jj) {
    const unsigned j = j0 + jj;
    const auto* e1 = reinterpret_cast<const __m256i*>(ext + 64 * static_cast<size_t>(inputs[2 * j]));
    const auto* e2 = reinterpret_cast<const __m256i*>(ext + 64 * static_cast<size_t>(inputs[2 * j + 1]));
    for (unsigned h = 0; h < 2; ++h) {
      __m256i lo, hi;
      mul(_mm256_loadu_si256(e1 + h), _mm256_loadu_si256(e2 + h), lo, hi);
      _mm256_store_si256(idx + 4 * jj + 2 * h, _mm256_permute2x128_si256(lo, hi, 0x20));
      _mm256_store_si256(idx + 4 * jj + 2 * h + 1, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
  }
}

void keccak_quad_coset_avx2_blocks(const uint8_t* const* ext, unsigned blocks, const uint16_t* inputs,
                                   const uint8_t* tables, uint8_t* work, uint8_t* const* acc) {
  uint8_t* base = work + ((32 - (reinterpret_cast<uintptr_t>(work) & 31)) & 31);
  // Block b: 32 constraints x 4 index vectors at idx + 128 b, then its sums
  // (coordinate i, quarter q at 4 i + q) at sums + 128 b.
  auto* idx = reinterpret_cast<__m256i*>(base);
  auto* sums = idx + 128 * blocks;
  for (unsigned v = 0; v < 128 * blocks; ++v) _mm256_store_si256(sums + v, _mm256_setzero_si256());
  for (unsigned j0 = 0; j0 < kKeccakSkipRoots; j0 += kKeccakQuadChunk) {
    for (unsigned b = 0; b < blocks; ++b) chunk_products(ext[b], inputs, j0, idx + 128 * b);
    const auto* tab = reinterpret_cast<const __m256i*>(tables + size_t{64} * 32 * 16 * (j0 / kKeccakQuadChunk));
    for (unsigned g = 0; g < 16; ++g, tab += 2 * kKeccakQuadChunk) {
      for (unsigned b = 0; b < blocks; ++b) {
        const __m256i* bidx = idx + 128 * b;
        __m256i* s = sums + 128 * b + 8 * g;
        __m256i s0 = _mm256_load_si256(s), s1 = _mm256_load_si256(s + 1), s2 = _mm256_load_si256(s + 2),
                s3 = _mm256_load_si256(s + 3), s4 = _mm256_load_si256(s + 4), s5 = _mm256_load_si256(s + 5),
                s6 = _mm256_load_si256(s + 6), s7 = _mm256_load_si256(s + 7);
        for (unsigned jj = 0; jj < kKeccakQuadChunk; ++jj) {
          const __m256i t0 = _mm256_loadu_si256(tab + 2 * jj), t1 = _mm256_loadu_si256(tab + 2 * jj + 1);
          const __m256i x0 = _mm256_load_si256(bidx + 4 * jj), x1 = _mm256_load_si256(bidx + 4 * jj + 1);
          const __m256i x2 = _mm256_load_si256(bidx + 4 * jj + 2), x3 = _mm256_load_si256(bidx + 4 * jj + 3);
          s0 = _mm256_xor_si256(s0, _mm256_shuffle_epi8(t0, x0));
          s1 = _mm256_xor_si256(s1, _mm256_shuffle_epi8(t0, x1));
          s2 = _mm256_xor_si256(s2, _mm256_shuffle_epi8(t0, x2));
          s3 = _mm256_xor_si256(s3, _mm256_shuffle_epi8(t0, x3));
          s4 = _mm256_xor_si256(s4, _mm256_shuffle_epi8(t1, x0));
          s5 = _mm256_xor_si256(s5, _mm256_shuffle_epi8(t1, x1));
          s6 = _mm256_xor_si256(s6, _mm256_shuffle_epi8(t1, x2));
          s7 = _mm256_xor_si256(s7, _mm256_shuffle_epi8(t1, x3));
        }
        _mm256_store_si256(s, s0);
        _mm256_store_si256(s + 1, s1);
        _mm256_store_si256(s + 2, s2);
        _mm256_store_si256(s + 3, s3);
        _mm256_store_si256(s + 4, s4);
        _mm256_store_si256(s + 5, s5);
        _mm256_store_si256(s + 6, s6);
        _mm256_store_si256(s + 7, s7);
      }
    }
  }
  // Point 16 q + k of coordinate i: byte k of its sum plus byte 16 + k.
  for (unsigned b = 0; b < blocks; ++b)
    for (unsigned i = 0; i < 32; ++i)
      for (unsigned q = 0; q < 4; ++q) {
        alignas(16) uint8_t half[16];
        const __m256i v = _mm256_load_si256(sums + 128 * b + 4 * i + q);
        _mm_store_si128(reinterpret_cast<__m128i*>(half),
                        _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
        for (unsigned k = 0; k < 16; ++k) acc[b][32 * (16 * q + k) + i] ^= half[k];
      }
}

void keccak_quad_coset_avx2(const uint8_t* ext, const uint16_t* inputs, const uint8_t* tables, uint8_t* work,
                            uint8_t* acc) {
  keccak_quad_coset_avx2_blocks(&ext, 1, inputs, tables, work, &acc);
}

// Rows one at a time: each nibble of a row's word picks one of the 16 sums of
// four coefficients.
void keccak_row_sums_avx2(const uint64_t* lin_t, const uint64_t* quad_t, const uint8_t* tables, uint8_t* row_lin,
                          uint8_t* row_quad) {
  const auto* tab = reinterpret_cast<const __m256i*>(tables);
  auto* lin = reinterpret_cast<__m256i*>(row_lin);
  auto* quad = reinterpret_cast<__m256i*>(row_quad);
  for (unsigned t = 0; t < 64; ++t) {
    __m256i l0 = _mm256_setzero_si256(), l1 = l0, q0 = l0, q1 = l0;
    for (unsigned b = 0; b < kKeccakSkipRoots / 64; ++b) {
      uint64_t wl = lin_t[64 * b + t], wq = quad_t[64 * b + t];
      const __m256i* g = tab + 256 * static_cast<size_t>(b);
      for (unsigned k = 0; k < 16; k += 2, g += 32, wl >>= 8, wq >>= 8) {
        l0 = _mm256_xor_si256(l0, _mm256_loadu_si256(g + (wl & 15)));
        l1 = _mm256_xor_si256(l1, _mm256_loadu_si256(g + 16 + ((wl >> 4) & 15)));
        q0 = _mm256_xor_si256(q0, _mm256_loadu_si256(g + (wq & 15)));
        q1 = _mm256_xor_si256(q1, _mm256_loadu_si256(g + 16 + ((wq >> 4) & 15)));
      }
    }
    _mm256_storeu_si256(lin + t, _mm256_xor_si256(_mm256_loadu_si256(lin + t), _mm256_xor_si256(l0, l1)));
    _mm256_storeu_si256(quad + t, _mm256_xor_si256(_mm256_loadu_si256(quad + t), _mm256_xor_si256(q0, q1)));
  }
}

}  // namespace morvat::detail

MORVAT_END_AVX2_KERNELS
