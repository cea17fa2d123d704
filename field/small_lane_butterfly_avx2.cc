// AVX2 twin of the B8 and B16 lane kernels: the PCLMULQDQ level's method on
// 256-bit registers (16 B16 or 32 B8 lanes), every step inside its 128-bit
// half, with 256-bit VPCLMULQDQ. Runs and lengths that do not fill a register
// go to the PCLMULQDQ kernels. Entered only after
// cpu_features().has_avx2_kernels().

#include <immintrin.h>

#include "field/small_lane_butterfly.h"
#include "platform/cpu_features.h"

MORVAT_BEGIN_AVX2_KERNELS

namespace morvat::detail {
namespace {

inline __m256i ld(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void st(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

// Reduces eight 32-bit products modulo x^16 + x^5 + x^3 + x + 1, leaving each result in the low
// half of its 32-bit lane with the high half zero. join16 and the unsigned pack in
// add_reduced_wide16_avx2 both depend on that zero half.
inline __m256i fold16(__m256i r) {
  const __m256i mask = _mm256_set1_epi32(0xffff);
  // A product has at most 31 bits, so the first h is below 2^15 and its shift by 5 reaches bit 19.
  // The second h is then below 16 and reaches no further than bit 8, so a third round would change
  // nothing.
  for (int round = 0; round < 2; ++round) {
    const __m256i h = _mm256_srli_epi32(r, 16);
    const __m256i t = _mm256_xor_si256(_mm256_xor_si256(h, _mm256_slli_epi32(h, 1)),
                                       _mm256_xor_si256(_mm256_slli_epi32(h, 3), _mm256_slli_epi32(h, 5)));
    r = _mm256_xor_si256(_mm256_and_si256(r, mask), t);
  }
  return r;
}

// Puts the reduced odd products back above the even ones, restoring the lane order that the
// callers split apart. The OR is exact because fold16 clears the upper halves.
inline __m256i join16(__m256i even, __m256i odd) {
  return _mm256_or_si256(fold16(even), _mm256_slli_epi32(fold16(odd), 16));
}

// w in the low 16 bits of every 64-bit lane.
inline __m256i scale16(__m256i x, __m256i w) {
  const __m256i mask = _mm256_set1_epi32(0xffff);
  const __m256i even = _mm256_and_si256(x, mask), odd = _mm256_srli_epi32(x, 16);
  // Each 64-bit operand holds two lanes, at bits 0 and 32, so its product with w occupies bits
  // 0..30 and 32..62 and fits in 64 bits. Selector 0x00 multiplies the low word and 0x01 the high
  // word, both by the low word of w; the unpack keeps the low 64 bits of each product.
  const __m256i pe =
      _mm256_unpacklo_epi64(_mm256_clmulepi64_epi128(even, w, 0x00), _mm256_clmulepi64_epi128(even, w, 0x01));
  const __m256i po =
      _mm256_unpacklo_epi64(_mm256_clmulepi64_epi128(odd, w, 0x00), _mm256_clmulepi64_epi128(odd, w, 0x01));
  return join16(pe, po);
}

// Collects 32-bit words 0 and 2 of p0, then of p1, within each 128-bit half. For mul16 these are
// the wanted lane products, and the skipped word 1 holds the cross terms.
inline __m256i pick02(__m256i p0, __m256i p1) {
  return _mm256_castps_si256(
      _mm256_shuffle_ps(_mm256_castsi256_ps(p0), _mm256_castsi256_ps(p1), _MM_SHUFFLE(2, 0, 2, 0)));
}

inline __m256i mul16(__m256i a, __m256i b) {
  const __m256i mask = _mm256_set1_epi32(0xffff);
  const __m256i ea = _mm256_and_si256(a, mask), eb = _mm256_and_si256(b, mask);
  const __m256i oa = _mm256_srli_epi32(a, 16), ob = _mm256_srli_epi32(b, 16);
  // Both operands vary by lane here, so selectors 0x00 and 0x11 pair low word with low word and
  // high with high. Unlike scale16, each product spans up to 95 bits, which is why pick02 replaces
  // the plain unpack.
  const __m256i pe = pick02(_mm256_clmulepi64_epi128(ea, eb, 0x00), _mm256_clmulepi64_epi128(ea, eb, 0x11));
  const __m256i po = pick02(_mm256_clmulepi64_epi128(oa, ob, 0x00), _mm256_clmulepi64_epi128(oa, ob, 0x11));
  return join16(pe, po);
}

// Multiplication by a fixed w is linear over XOR, so the image of a byte is the image of its low
// nibble XOR that of its high nibble. The two tables store those images, and apply looks up 32
// bytes at once.
struct ByteMap {
  __m256i lo, hi;
  explicit ByteMap(uint8_t w) {
    uint8_t p[8];
    p[0] = w;
    // p[i] is w times x^i modulo x^8 + x^4 + x^3 + x + 1. When the top bit is set, 0 - 1 is all
    // ones and lets 0x1b through: 0x80 becomes 0x1b.
    for (int i = 1; i < 8; ++i) p[i] = static_cast<uint8_t>((p[i - 1] << 1) ^ (0x1b & (0 - (p[i - 1] >> 7))));
    alignas(16) uint8_t tl[16] = {}, th[16] = {};
    for (int b = 0; b < 4; ++b)
      for (int e = 0; e < (1 << b); ++e) {
        // Entries below 1 << b are already filled, so adding bit b takes one XOR: tl[5] is tl[1] ^
        // p[2], that is p[0] ^ p[2].
        tl[(1 << b) + e] = static_cast<uint8_t>(tl[e] ^ p[b]);
        th[(1 << b) + e] = static_cast<uint8_t>(th[e] ^ p[b + 4]);
      }
    // The byte shuffle indexes within its own 128-bit half, so both halves need a copy of the
    // table.
    lo = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(tl)));
    hi = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(th)));
  }
  __m256i apply(__m256i x) const {
    const __m256i nib = _mm256_set1_epi8(0x0f);
    // The 16-bit shift pulls bits of the neighbouring byte into the upper nibble, and the shuffle
    // returns zero for an index with bit 7 set. Masking with 0x0f prevents both effects.
    return _mm256_xor_si256(_mm256_shuffle_epi8(lo, _mm256_and_si256(x, nib)),
                            _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(x, 4), nib)));
  }
};

inline __m256i xtime8(__m256i a) {
  // As signed bytes, those with the top bit set are negative, so the compare selects the ones
  // whose doubling overflows and needs 0x1b.
  const __m256i carry = _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_setzero_si256(), a), _mm256_set1_epi8(0x1b));
  return _mm256_xor_si256(_mm256_add_epi8(a, a), carry);
}

inline __m256i mul8(__m256i a, __m256i b) {
  __m256i acc = _mm256_setzero_si256();
  for (int i = 0; i < 8; ++i) {
    const __m256i bit = _mm256_set1_epi8(static_cast<char>(1 << i));
    // Comparing with bit turns bit i of each b byte into a full-byte mask, which adds a x^i only
    // where that bit is set.
    acc = _mm256_xor_si256(acc, _mm256_and_si256(a, _mm256_cmpeq_epi8(_mm256_and_si256(b, bit), bit)));
    a = xtime8(a);
  }
  return acc;
}

const SmallLaneSet<B8>& narrow8() { return kSmallLanePclmul.b8; }
const SmallLaneSet<B16>& narrow16() { return kSmallLanePclmul.b16; }

void forward16(const LaneRun<B16>& r) {
  // The vector loop steps 16 lanes, so a half of 8, say, would run past its block; such runs go
  // whole to the narrower kernels.
  if (r.half % 16 != 0) return narrow16().forward_run(r);
  for (size_t q = 0; q < r.num_blocks; ++q) {
    B16* u = r.data + 2 * r.half * q;
    B16* v = u + r.half;
    const __m256i w = _mm256_set1_epi64x((r.base + r.table[q]).v);
    for (size_t j = 0; j < r.half; j += 16) {
      const __m256i x = _mm256_xor_si256(ld(u + j), scale16(ld(v + j), w));
      st(u + j, x);
      // v is still unwritten, so this reload yields its old value and v becomes u + w v + v.
      st(v + j, _mm256_xor_si256(ld(v + j), x));
    }
  }
}

void inverse16(const LaneRun<B16>& r) {
  if (r.half % 16 != 0) return narrow16().inverse_run(r);
  for (size_t q = 0; q < r.num_blocks; ++q) {
    B16* u = r.data + 2 * r.half * q;
    B16* v = u + r.half;
    const __m256i w = _mm256_set1_epi64x((r.base + r.table[q]).v);
    for (size_t j = 0; j < r.half; j += 16) {
      const __m256i y = _mm256_xor_si256(ld(v + j), ld(u + j));
      st(v + j, y);
      st(u + j, _mm256_xor_si256(ld(u + j), scale16(y, w)));
    }
  }
}

void multiply16(B16* out, const B16* a, const B16* b, size_t n) {
  size_t j = 0;
  // Both loads finish before the store, so out may be exactly a or b.
  for (; j + 16 <= n; j += 16) st(out + j, mul16(ld(a + j), ld(b + j)));
  if (j < n) narrow16().mul(out + j, a + j, b + j, n - j);
}

void mul_add16(B16* out, const B16* a, const B16* b, size_t n, B16 w) {
  const __m256i wv = _mm256_set1_epi64x(w.v);
  size_t j = 0;
  for (; j + 16 <= n; j += 16) st(out + j, _mm256_xor_si256(ld(a + j), scale16(ld(b + j), wv)));
  if (j < n) narrow16().mul_add(out + j, a + j, b + j, n - j, w);
}

void forward8(const LaneRun<B8>& r) {
  if (r.half % 32 != 0) return narrow8().forward_run(r);
  for (size_t q = 0; q < r.num_blocks; ++q) {
    B8* u = r.data + 2 * r.half * q;
    B8* v = u + r.half;
    // The tables are built once a block and serve all its bytes, since the twiddle is constant
    // there.
    const ByteMap map((r.base + r.table[q]).v);
    for (size_t j = 0; j < r.half; j += 32) {
      const __m256i x = _mm256_xor_si256(ld(u + j), map.apply(ld(v + j)));
      st(u + j, x);
      st(v + j, _mm256_xor_si256(ld(v + j), x));
    }
  }
}

void inverse8(const LaneRun<B8>& r) {
  if (r.half % 32 != 0) return narrow8().inverse_run(r);
  for (size_t q = 0; q < r.num_blocks; ++q) {
    B8* u = r.data + 2 * r.half * q;
    B8* v = u + r.half;
    const ByteMap map((r.base + r.table[q]).v);
    for (size_t j = 0; j < r.half; j += 32) {
      const __m256i y = _mm256_xor_si256(ld(v + j), ld(u + j));
      st(v + j, y);
      st(u + j, _mm256_xor_si256(ld(u + j), map.apply(y)));
    }
  }
}

void multiply8(B8* out, const B8* a, const B8* b, size_t n) {
  size_t j = 0;
  for (; j + 32 <= n; j += 32) st(out + j, mul8(ld(a + j), ld(b + j)));
  if (j < n) narrow8().mul(out + j, a + j, b + j, n - j);
}

void mul_add8(B8* out, const B8* a, const B8* b, size_t n, B8 w) {
  const ByteMap map(w.v);
  size_t j = 0;
  for (; j + 32 <= n; j += 32) st(out + j, _mm256_xor_si256(ld(a + j), map.apply(ld(b + j))));
  if (j < n) narrow8().mul_add(out + j, a + j, b + j, n - j, w);
}

}  // namespace

// Eight lanes widened to 32 bits; each 64-bit word then holds two lanes whose
// 31-bit products with w do not overlap, so one carry-less product a word
// gives both, already in lane order.
void mul_acc_wide16_avx2(uint32_t* acc, const B16* a, size_t n, B16 w) {
  const __m256i wv = _mm256_set1_epi64x(w.v);
  // Handles 8 lanes a step with no tail, so n must be a multiple of 8; the callers pass multiples
  // of 16.
  for (size_t j = 0; j < n; j += 8) {
    const __m256i x = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j)));
    const __m256i p =
        _mm256_unpacklo_epi64(_mm256_clmulepi64_epi128(x, wv, 0x00), _mm256_clmulepi64_epi128(x, wv, 0x01));
    st(acc + j, _mm256_xor_si256(ld(acc + j), p));
  }
}

// Up to eight sources a pass, their weights held in registers, so that each
// accumulator word is read and written once a pass instead of once a source.
void mul_acc_wide_many16_avx2(uint32_t* acc, const B16* a, size_t stride, const B16* w, size_t count, size_t n) {
  for (size_t t0 = 0; t0 < count; t0 += 8) {
    // A count of 11 makes one pass of 8 sources and one of 3, each adding to what acc already
    // holds.
    const size_t tc = count - t0 < 8 ? count - t0 : 8;
    __m256i wv[8];
    for (size_t t = 0; t < tc; ++t) wv[t] = _mm256_set1_epi64x(w[t0 + t].v);
    const B16* src = a + t0 * stride;
    for (size_t j = 0; j < n; j += 8) {
      __m256i sum = ld(acc + j);
      for (size_t t = 0; t < tc; ++t) {
        const __m256i x = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + t * stride + j)));
        sum = _mm256_xor_si256(sum, _mm256_unpacklo_epi64(_mm256_clmulepi64_epi128(x, wv[t], 0x00),
                                                          _mm256_clmulepi64_epi128(x, wv[t], 0x01)));
      }
      st(acc + j, sum);
    }
  }
}

void add_reduced_wide16_avx2(B16* out, const uint32_t* acc, size_t n) {
  for (size_t j = 0; j < n; j += 16) {
    // Both folded halves hold values below 2^16, so the unsigned pack is
    // exact; it interleaves 64-bit quarters, which the permute puts back.
    const __m256i packed = _mm256_packus_epi32(fold16(ld(acc + j)), fold16(ld(acc + j + 8)));
    // The pack leaves lanes 0..3, 8..11, 4..7, 12..15; selector 0xd8 takes quarters 0, 2, 1, 3.
    const __m256i lanes = _mm256_permute4x64_epi64(packed, 0xd8);
    st(out + j, _mm256_xor_si256(ld(out + j), lanes));
  }
}

const SmallLaneKernels kSmallLaneAvx2 = {{forward8, inverse8, multiply8, mul_add8},
                                         {forward16, inverse16, multiply16, mul_add16}};

}  // namespace morvat::detail

MORVAT_END_AVX2_KERNELS
