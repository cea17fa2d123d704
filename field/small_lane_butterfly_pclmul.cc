/*
 * Provides the B8 and B16 butterflies and products on 128-bit registers, gathered into one kernel
 * table at the end. Runs whose half is not a whole number of registers go entirely to the scalar
 * kernels, while the plain products vectorize what they can and hand only the tail over. In the
 * butterflies a block's twiddle is formed once, as a vector operand for B16 or as nibble tables
 * for B8, and then applied to the whole block.
 */
#include <smmintrin.h>
#include <wmmintrin.h>

#include "field/small_lane_butterfly_scalar.h"

// 128-bit PCLMULQDQ and SSE. B16: eight lanes a word, spread into the 32-bit
// halves of the two 64-bit operands of PCLMULQDQ (the even lanes, then the odd
// ones), so that one carry-less multiply gives two products that do not
// overlap; x^16 = x^5 + x^3 + x + 1 folds them with shifts. B8: a product by
// one twiddle is a byte map given by two 16-entry nibble tables (PSHUFB);
// lane-wise products are bit-serial over the 16 bytes.
namespace morvat::detail {
namespace {

// The product used by the scalar fallbacks and tails; it must agree with the vector paths, because
// one array can be computed partly by each.
struct FieldMul {
  B8 operator()(B8 a, B8 b) const { return b8_mul_nibble(a, b); }
  B16 operator()(B16 a, B16 b) const { return a * b; }
};

inline __m128i ld(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void st(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// Four 32-bit products below 2^31 reduced to 16 bits.
inline __m128i fold16(__m128i r) {
  const __m128i mask = _mm_set1_epi32(0xffff);
  for (int round = 0; round < 2; ++round) {
    const __m128i h = _mm_srli_epi32(r, 16);
    const __m128i t = _mm_xor_si128(_mm_xor_si128(h, _mm_slli_epi32(h, 1)),
                                    _mm_xor_si128(_mm_slli_epi32(h, 3), _mm_slli_epi32(h, 5)));
    // Traced for x^30: p = 0x40000000 has h = 0x4000 and becomes 0xac000; then h = 0xa contributes
    // 0x10e to 0xc000, giving 0xc10e.
    r = _mm_xor_si128(_mm_and_si128(r, mask), t);
  }
  return r;
}

// An even result stays in bits 0..15 of its 32-bit word and the odd one moves to bits 16..31, so
// the OR merges without overlap.
inline __m128i join16(__m128i even, __m128i odd) { return _mm_or_si128(fold16(even), _mm_slli_epi32(fold16(odd), 16)); }

// Eight B16 lanes times w (w in the low 16 bits).
inline __m128i scale16(__m128i x, __m128i w) {
  const __m128i mask = _mm_set1_epi32(0xffff);
  const __m128i even = _mm_and_si128(x, mask), odd = _mm_srli_epi32(x, 16);
  // The second operand is the low word of w both times, so anything in its upper word is ignored.
  // A spread pair times 16 bits stays below bit 63, so the low halves kept by the unpack lose
  // nothing.
  const __m128i pe = _mm_unpacklo_epi64(_mm_clmulepi64_si128(even, w, 0x00), _mm_clmulepi64_si128(even, w, 0x01));
  const __m128i po = _mm_unpacklo_epi64(_mm_clmulepi64_si128(odd, w, 0x00), _mm_clmulepi64_si128(odd, w, 0x01));
  return join16(pe, po);
}

// Lane-wise: of each 128-bit product of two spread words, bits 0..30 and
// 64..94 are the two lane products, the cross terms lie between.
inline __m128i pick02(__m128i p0, __m128i p1) {
  return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(p0), _mm_castsi128_ps(p1), _MM_SHUFFLE(2, 0, 2, 0)));
}
inline __m128i mul16(__m128i a, __m128i b) {
  const __m128i mask = _mm_set1_epi32(0xffff);
  const __m128i ea = _mm_and_si128(a, mask), eb = _mm_and_si128(b, mask);
  const __m128i oa = _mm_srli_epi32(a, 16), ob = _mm_srli_epi32(b, 16);
  // One multiply covers the low 64-bit words and the other the high ones; together they give the
  // four even-lane products in order.
  const __m128i pe = pick02(_mm_clmulepi64_si128(ea, eb, 0x00), _mm_clmulepi64_si128(ea, eb, 0x11));
  const __m128i po = pick02(_mm_clmulepi64_si128(oa, ob, 0x00), _mm_clmulepi64_si128(oa, ob, 0x11));
  return join16(pe, po);
}

// The nibble tables of the byte map x -> w x.
struct ByteMap {
  __m128i lo, hi;
  explicit ByteMap(uint8_t w) {
    uint8_t p[8];
    p[0] = w;
    // Repeated doubling of w in the byte field: from w = 0x53 the next entry is 0xa6, and the one
    // after it is 0x14c with the overflow reduced, 0x57.
    for (int i = 1; i < 8; ++i) p[i] = static_cast<uint8_t>((p[i - 1] << 1) ^ (0x1b & (0 - (p[i - 1] >> 7))));
    alignas(16) uint8_t tl[16] = {}, th[16] = {};
    // Fills both tables by doubling: round b writes entries 1 << b up to (2 << b) - 1 from the
    // ones before them. Entry 0 must stay zero, since it is the image of a zero nibble and the
    // seed of the rest.
    for (int b = 0; b < 4; ++b)
      for (int e = 0; e < (1 << b); ++e) {
        tl[(1 << b) + e] = static_cast<uint8_t>(tl[e] ^ p[b]);
        th[(1 << b) + e] = static_cast<uint8_t>(th[e] ^ p[b + 4]);
      }
    lo = _mm_load_si128(reinterpret_cast<const __m128i*>(tl));
    hi = _mm_load_si128(reinterpret_cast<const __m128i*>(th));
  }
  __m128i apply(__m128i x) const {
    const __m128i nib = _mm_set1_epi8(0x0f);
    return _mm_xor_si128(_mm_shuffle_epi8(lo, _mm_and_si128(x, nib)),
                         _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi16(x, 4), nib)));
  }
};

inline __m128i xtime8(__m128i a) {
  const __m128i carry = _mm_and_si128(_mm_cmplt_epi8(a, _mm_setzero_si128()), _mm_set1_epi8(0x1b));
  // Adding a byte to itself is a left shift that cannot spill into its neighbour, which a wider
  // shift instruction would do.
  return _mm_xor_si128(_mm_add_epi8(a, a), carry);
}

inline __m128i mul8(__m128i a, __m128i b) {
  __m128i acc = _mm_setzero_si128();
  // Walks the bits of b from the lowest while a is doubled each round. For a = 2 and b = 3 the
  // rounds add 2 and then 4, giving 6.
  for (int i = 0; i < 8; ++i) {
    const __m128i bit = _mm_set1_epi8(static_cast<char>(1 << i));
    acc = _mm_xor_si128(acc, _mm_and_si128(a, _mm_cmpeq_epi8(_mm_and_si128(b, bit), bit)));
    a = xtime8(a);
  }
  return acc;
}

using Scalar8 = ScalarSmallLane<B8, FieldMul>;
using Scalar16 = ScalarSmallLane<B16, FieldMul>;

void forward16(const LaneRun<B16>& r) {
  // Loads and stores cover 8 lanes, so the half must be a multiple of 8 to keep u and v from
  // running into each other.
  if (r.half % 8 != 0) return Scalar16::forward_run(r);
  for (size_t q = 0; q < r.num_blocks; ++q) {
    B16* u = r.data + 2 * r.half * q;
    B16* v = u + r.half;
    const __m128i w = _mm_cvtsi32_si128((r.base + r.table[q]).v);
    for (size_t j = 0; j < r.half; j += 8) {
      const __m128i x = _mm_xor_si128(ld(u + j), scale16(ld(v + j), w));
      st(u + j, x);
      st(v + j, _mm_xor_si128(ld(v + j), x));
    }
  }
}

void inverse16(const LaneRun<B16>& r) {
  if (r.half % 8 != 0) return Scalar16::inverse_run(r);
  for (size_t q = 0; q < r.num_blocks; ++q) {
    B16* u = r.data + 2 * r.half * q;
    B16* v = u + r.half;
    const __m128i w = _mm_cvtsi32_si128((r.base + r.table[q]).v);
    for (size_t j = 0; j < r.half; j += 8) {
      // v is restored first, because u was formed from the original v; y carries it into the
      // product below.
      const __m128i y = _mm_xor_si128(ld(v + j), ld(u + j));
      st(v + j, y);
      st(u + j, _mm_xor_si128(ld(u + j), scale16(y, w)));
    }
  }
}

void multiply16(B16* out, const B16* a, const B16* b, size_t n) {
  size_t j = 0;
  for (; j + 8 <= n; j += 8) st(out + j, mul16(ld(a + j), ld(b + j)));
  // At most 7 lanes remain; with none left the scalar loop simply does not run.
  Scalar16::mul(out + j, a + j, b + j, n - j);
}

void mul_add16(B16* out, const B16* a, const B16* b, size_t n, B16 w) {
  const __m128i wv = _mm_cvtsi32_si128(w.v);
  size_t j = 0;
  for (; j + 8 <= n; j += 8) st(out + j, _mm_xor_si128(ld(a + j), scale16(ld(b + j), wv)));
  Scalar16::mul_add(out + j, a + j, b + j, n - j, w);
}

void forward8(const LaneRun<B8>& r) {
  // A register holds 16 bytes, hence twice the B16 multiple.
  if (r.half % 16 != 0) return Scalar8::forward_run(r);
  for (size_t q = 0; q < r.num_blocks; ++q) {
    B8* u = r.data + 2 * r.half * q;
    B8* v = u + r.half;
    const ByteMap map((r.base + r.table[q]).v);
    for (size_t j = 0; j < r.half; j += 16) {
      const __m128i x = _mm_xor_si128(ld(u + j), map.apply(ld(v + j)));
      st(u + j, x);
      st(v + j, _mm_xor_si128(ld(v + j), x));
    }
  }
}

void inverse8(const LaneRun<B8>& r) {
  if (r.half % 16 != 0) return Scalar8::inverse_run(r);
  for (size_t q = 0; q < r.num_blocks; ++q) {
    B8* u = r.data + 2 * r.half * q;
    B8* v = u + r.half;
    const ByteMap map((r.base + r.table[q]).v);
    for (size_t j = 0; j < r.half; j += 16) {
      const __m128i y = _mm_xor_si128(ld(v + j), ld(u + j));
      st(v + j, y);
      st(u + j, _mm_xor_si128(ld(u + j), map.apply(y)));
    }
  }
}

void multiply8(B8* out, const B8* a, const B8* b, size_t n) {
  size_t j = 0;
  for (; j + 16 <= n; j += 16) st(out + j, mul8(ld(a + j), ld(b + j)));
  Scalar8::mul(out + j, a + j, b + j, n - j);
}

void mul_add8(B8* out, const B8* a, const B8* b, size_t n, B8 w) {
  const ByteMap map(w.v);
  size_t j = 0;
  // The load of a precedes the store, so out may be a itself.
  for (; j + 16 <= n; j += 16) st(out + j, _mm_xor_si128(ld(a + j), map.apply(ld(b + j))));
  Scalar8::mul_add(out + j, a + j, b + j, n - j, w);
}

}  // namespace

// The initializers are positional and must follow the member order of SmallLaneSet: forward,
// inverse, product, multiply-add.
const SmallLaneKernels kSmallLanePclmul = {{forward8, inverse8, multiply8, mul_add8},
                                           {forward16, inverse16, multiply16, mul_add16}};

}  // namespace morvat::detail
