// AVX2 twin of the inner products: 256-bit VPCLMULQDQ, two terms a register,
// every product Karatsuba (three carry-less multiplies) summed unreduced in
// its three parts; each sum is reduced once, at the end. Entered only after
// cpu_features().has_avx2_kernels().

#include <immintrin.h>

#include <cstring>

#include "field/b256_dot.h"
#include "field/clmul_avx2.h"
#include "platform/cpu_features.h"

MORVAT_BEGIN_AVX2_KERNELS

namespace morvat::detail {
namespace {

using namespace avx2;

inline Wide wide_zero() { return {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()}; }
inline void acc(Wide& s, const Wide& p) { s = wide_xor(s, p); }

// The two 128-bit lanes of a reduced sum added.
inline B128 lanes_sum(__m256i v) {
  return store128(_mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}
inline B128 lane0(__m256i v) { return store128(_mm256_castsi256_si128(v)); }
inline B128 lane1(__m256i v) { return store128(_mm256_extracti128_si256(v, 1)); }

// p0 + K p1 and pm + p0.
inline B256 combine(B128 p0, B128 p1, B128 pm) {
  return {p0 + store128(mul128_pclmul(load128(p1), load128(kB256K))), pm + p0};
}

B256 dot_b128_b256(const B128* f, const B256* w, size_t n) {
  Wide a0 = wide_zero(), a1 = wide_zero(), b0 = wide_zero(), b1 = wide_zero();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m256i w0, w1, v0, v1;
    split(w + i, w0, w1);
    split(w + i + 2, v0, v1);
    const Op x = op(load(f + i)), y = op(load(f + i + 2));
    acc(a0, clmul(x, op(w0)));
    acc(a1, clmul(x, op(w1)));
    acc(b0, clmul(y, op(v0)));
    acc(b1, clmul(y, op(v1)));
  }
  for (; i + 2 <= n; i += 2) {
    __m256i w0, w1;
    split(w + i, w0, w1);
    const Op x = op(load(f + i));
    acc(a0, clmul(x, op(w0)));
    acc(a1, clmul(x, op(w1)));
  }
  B256 s = {lanes_sum(reduce(wide_xor(a0, b0))), lanes_sum(reduce(wide_xor(a1, b1)))};
  if (i < n) {
    s.c0 += store128(mul128_pclmul(load128(f[i]), load128(w[i].c0)));
    s.c1 += store128(mul128_pclmul(load128(f[i]), load128(w[i].c1)));
  }
  return s;
}

void dot2_b128_b256(const B128* f, const B256* w, const B256* v, size_t n, B256& sw, B256& sv) {
  Wide a0 = wide_zero(), a1 = wide_zero(), b0 = wide_zero(), b1 = wide_zero();
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    __m256i w0, w1, v0, v1;
    split(w + i, w0, w1);
    split(v + i, v0, v1);
    const Op x = op(load(f + i));
    acc(a0, clmul(x, op(w0)));
    acc(a1, clmul(x, op(w1)));
    acc(b0, clmul(x, op(v0)));
    acc(b1, clmul(x, op(v1)));
  }
  sw = {lanes_sum(reduce(a0)), lanes_sum(reduce(a1))};
  sv = {lanes_sum(reduce(b0)), lanes_sum(reduce(b1))};
  if (i < n) {
    const __m128i x = load128(f[i]);
    sw.c0 += store128(mul128_pclmul(x, load128(w[i].c0)));
    sw.c1 += store128(mul128_pclmul(x, load128(w[i].c1)));
    sv.c0 += store128(mul128_pclmul(x, load128(v[i].c0)));
    sv.c1 += store128(mul128_pclmul(x, load128(v[i].c1)));
  }
}

// The three parts of a sum of B256 products, two terms a register.
struct Parts {
  Wide p0 = wide_zero(), p1 = wide_zero(), pm = wide_zero();
  void add(__m256i a0, __m256i a1, __m256i b0, __m256i b1) {
    const Op x0 = op(a0), x1 = op(a1), y0 = op(b0), y1 = op(b1);
    acc(p0, clmul(x0, y0));
    acc(p1, clmul(x1, y1));
    acc(pm, clmul(op_sum(x0, x1), op_sum(y0, y1)));
  }
};

B256 dot_b256(const B256* a, const B256* b, size_t n) {
  Parts s, t;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m256i a0, a1, b0, b1, c0, c1, d0, d1;
    split(a + i, a0, a1);
    split(b + i, b0, b1);
    split(a + i + 2, c0, c1);
    split(b + i + 2, d0, d1);
    s.add(a0, a1, b0, b1);
    t.add(c0, c1, d0, d1);
  }
  for (; i + 2 <= n; i += 2) {
    __m256i a0, a1, b0, b1;
    split(a + i, a0, a1);
    split(b + i, b0, b1);
    s.add(a0, a1, b0, b1);
  }
  B256 r = combine(lanes_sum(reduce(wide_xor(s.p0, t.p0))), lanes_sum(reduce(wide_xor(s.p1, t.p1))),
                   lanes_sum(reduce(wide_xor(s.pm, t.pm))));
  if (i < n) r += a[i] * b[i];
  return r;
}

void dot2_b256(const B256* f, const B256* w, const B256* v, size_t n, B256& sw, B256& sv) {
  Parts s, t;
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    __m256i f0, f1, w0, w1, v0, v1;
    split(f + i, f0, f1);
    split(w + i, w0, w1);
    split(v + i, v0, v1);
    s.add(f0, f1, w0, w1);
    t.add(f0, f1, v0, v1);
  }
  sw = combine(lanes_sum(reduce(s.p0)), lanes_sum(reduce(s.p1)), lanes_sum(reduce(s.pm)));
  sv = combine(lanes_sum(reduce(t.p0)), lanes_sum(reduce(t.p1)), lanes_sum(reduce(t.pm)));
  if (i < n) {
    sw += f[i] * w[i];
    sv += f[i] * v[i];
  }
}

// Lane 0 of the pair sums gathers the even terms, lane 1 the odd ones; the
// sums of a pair's two terms go to a third set, two pairs a register.
void pair_dots_b256(const B256* a, const B256* b, size_t n, B256* sums) {
  Parts s, d;
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    __m256i a0, a1, b0, b1, c0, c1, e0, e1;
    split(a + 2 * i, a0, a1);
    split(b + 2 * i, b0, b1);
    split(a + 2 * i + 2, c0, c1);
    split(b + 2 * i + 2, e0, e1);
    s.add(a0, a1, b0, b1);
    s.add(c0, c1, e0, e1);
    auto pair_sums = [](__m256i x, __m256i y) {
      return x2(_mm256_permute2x128_si256(x, y, 0x20), _mm256_permute2x128_si256(x, y, 0x31));
    };
    d.add(pair_sums(a0, c0), pair_sums(a1, c1), pair_sums(b0, e0), pair_sums(b1, e1));
  }
  const __m256i p0 = reduce(s.p0), p1 = reduce(s.p1), pm = reduce(s.pm);
  B256 r0 = combine(lane0(p0), lane0(p1), lane0(pm));
  B256 r1 = combine(lane1(p0), lane1(p1), lane1(pm));
  B256 rd = combine(lanes_sum(reduce(d.p0)), lanes_sum(reduce(d.p1)), lanes_sum(reduce(d.pm)));
  if (i < n) {
    r0 += a[2 * i] * b[2 * i];
    r1 += a[2 * i + 1] * b[2 * i + 1];
    rd += (a[2 * i] + a[2 * i + 1]) * (b[2 * i] + b[2 * i + 1]);
  }
  sums[0] = r0;
  sums[1] = r1;
  sums[2] = rd;
}

// One row a register; two rows in flight.
void add_table_rows_b256(const B256* const* tables, const uint8_t* const* index, size_t count, size_t n, B256* acc) {
  size_t p = 0;
  for (; p + 2 <= n; p += 2) {
    __m256i a = load(acc + p), b = load(acc + p + 1);
    for (size_t q = 0; q < count; ++q) {
      a = x2(a, load(tables[q] + index[q][p]));
      b = x2(b, load(tables[q] + index[q][p + 1]));
    }
    store(acc + p, a);
    store(acc + p + 1, b);
  }
  if (p < n) {
    __m256i a = load(acc + p);
    for (size_t q = 0; q < count; ++q) a = x2(a, load(tables[q] + index[q][p]));
    store(acc + p, a);
  }
}

// Each 64-bit element's 8 x 8 bit transpose: byte j bit i of the result is
// bit j of byte i.
inline __m256i transpose8x8(__m256i x) {
  const __m256i m1 = _mm256_set1_epi64x(0x00AA00AA00AA00AAll), m2 = _mm256_set1_epi64x(0x0000CCCC0000CCCCll),
                m3 = _mm256_set1_epi64x(0x00000000F0F0F0F0ll);
  __m256i t = _mm256_and_si256(x2(x, _mm256_srli_epi64(x, 7)), m1);
  x = x2(x, x2(t, _mm256_slli_epi64(t, 7)));
  t = _mm256_and_si256(x2(x, _mm256_srli_epi64(x, 14)), m2);
  x = x2(x, x2(t, _mm256_slli_epi64(t, 14)));
  t = _mm256_and_si256(x2(x, _mm256_srli_epi64(x, 28)), m3);
  return x2(x, x2(t, _mm256_slli_epi64(t, 28)));
}

// Two phases a pass, one a lane: a byte transpose of the eight rows gives each
// byte position's eight bytes as one word, and the bit transpose of that word
// its eight planes' bytes.
void plane_offsets_strided(const B128* rows, size_t stride, size_t phases, uint16_t* out) {
  for (size_t k = 0; k < phases; k += 2) {
    const bool pair = k + 1 < phases;
    __m256i c[8];
    for (int q = 0; q < 8; ++q)
      c[q] = pair ? load(rows + k + stride * q)
                  : _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + k + stride * q)));
    __m256i a[8], b[8], d[8];
    for (int i = 0; i < 4; ++i) {
      a[2 * i] = _mm256_unpacklo_epi8(c[2 * i], c[2 * i + 1]);
      a[2 * i + 1] = _mm256_unpackhi_epi8(c[2 * i], c[2 * i + 1]);
    }
    // a[0..3]: rows 0-3 (bytes 0-7 and 8-15 of rows 0,1 then 2,3); a[4..7]: rows 4-7.
    for (int g = 0; g < 2; ++g) {
      __m256i* x = a + 4 * g;
      b[4 * g] = _mm256_unpacklo_epi16(x[0], x[2]);
      b[4 * g + 1] = _mm256_unpackhi_epi16(x[0], x[2]);
      b[4 * g + 2] = _mm256_unpacklo_epi16(x[1], x[3]);
      b[4 * g + 3] = _mm256_unpackhi_epi16(x[1], x[3]);
    }
    for (int i = 0; i < 4; ++i) {
      d[2 * i] = transpose8x8(_mm256_unpacklo_epi32(b[i], b[i + 4]));
      d[2 * i + 1] = transpose8x8(_mm256_unpackhi_epi32(b[i], b[i + 4]));
    }
    // d[m] holds bytes 16m .. 16m + 15 of phase k in its low lane, of k + 1 in its high one.
    for (int m = 0; m < 8; ++m) {
      store(out + 128 * k + 16 * m, _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(d[m])), 5));
      if (pair)
        store(out + 128 * (k + 1) + 16 * m,
              _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(d[m], 1)), 5));
    }
  }
}

// 128 planes: four planes and up to three phases at a time, their sums in
// registers over all the tables, and the four planes' offsets of a phase one
// 64-bit load.
template <size_t kCount, size_t kJ>
[[gnu::always_inline]] inline void phase_block_128(const B256* tables, const uint16_t* index, size_t phases, size_t p, size_t k0, B256* acc) {
  constexpr size_t kPlanes = 128;
  __m256i a[4][kJ];
#pragma GCC unroll 4
  for (size_t i = 0; i < 4; ++i)
#pragma GCC unroll 3
    for (size_t j = 0; j < kJ; ++j) a[i][j] = load(acc + (p + i) * phases + k0 + j);
#pragma GCC unroll 4
  for (size_t h = 0; h < kCount; ++h) {
    const uint8_t* t = reinterpret_cast<const uint8_t*>(tables + 256 * h);
#pragma GCC unroll 3
    for (size_t j = 0; j < kJ; ++j) {
      uint64_t w;
      std::memcpy(&w, index + (h * phases + k0 + j) * kPlanes + p, 8);
#pragma GCC unroll 4
      for (size_t i = 0; i < 4; ++i) a[i][j] = x2(a[i][j], load(t + ((w >> (16 * i)) & 0xffff)));
    }
  }
#pragma GCC unroll 4
  for (size_t i = 0; i < 4; ++i)
#pragma GCC unroll 3
    for (size_t j = 0; j < kJ; ++j) store(acc + (p + i) * phases + k0 + j, a[i][j]);
}

template <size_t kCount>
void phase_rows_128(const B256* tables, const uint16_t* index, size_t phases, B256* acc) {
  for (size_t p = 0; p < 128; p += 4) {
    size_t k0 = 0;
    for (; k0 + 3 <= phases; k0 += 3) phase_block_128<kCount, 3>(tables, index, phases, p, k0, acc);
    if (phases - k0 == 2) phase_block_128<kCount, 2>(tables, index, phases, p, k0, acc);
    if (phases - k0 == 1) phase_block_128<kCount, 1>(tables, index, phases, p, k0, acc);
  }
}

// The common shapes (two or four tables, a phase count known here): the same
// sums, written out so that each word of four offsets is loaded once and taken
// apart in its register, 11 instructions for its four reads; compiled from
// the intrinsics above, the word is copied or reloaded per offset and the
// reads take about a third more. The word and the table it reads are memory
// operands, so the compiler orders the asm after their stores.
#define MORVAT_FOUR_TABLE_READS                        \
  "mov %[word], %[w]\n\t"                             \
  "movzwl %w[w], %k[o]\n\t"                           \
  "vpxor %c[to](%[t],%[o]), %[a0], %[a0]\n\t"         \
  "shr $16, %[w]\n\t"                                 \
  "movzwl %w[w], %k[o]\n\t"                           \
  "vpxor %c[to](%[t],%[o]), %[a1], %[a1]\n\t"         \
  "shr $16, %[w]\n\t"                                 \
  "movzwl %w[w], %k[o]\n\t"                           \
  "vpxor %c[to](%[t],%[o]), %[a2], %[a2]\n\t"         \
  "shr $16, %[w]\n\t"                                 \
  "vpxor %c[to](%[t],%[w]), %[a3], %[a3]\n\t"

// The reads of tables H .. kCount - 1, phases J .. kJ - 1 of the first: the
// offsets are template arguments, so that they are constants at any
// optimisation level.
template <size_t kCount, size_t kPhases, size_t kJ, size_t H = 0, size_t J = 0>
[[gnu::always_inline]] inline void fixed_table_reads(const uint8_t* t, const uint16_t* ix, __m256i (&a)[4][kJ]) {
  constexpr size_t kPlanes = 128, kTable = 256 * sizeof(B256);
  if constexpr (H < kCount && J < kJ) {
    using Word = const uint8_t[8];
    using Table = const uint8_t[kTable];
    const uint8_t* table = t + kTable * H;
    uint64_t w, o;
    asm(MORVAT_FOUR_TABLE_READS
        : [w] "=&r"(w), [o] "=&r"(o), [a0] "+x"(a[0][J]), [a1] "+x"(a[1][J]), [a2] "+x"(a[2][J]), [a3] "+x"(a[3][J])
        : [word] "m"(*reinterpret_cast<Word*>(ix + (H * kPhases + J) * kPlanes)), [t] "r"(t), [to] "i"(kTable * H),
          "m"(*reinterpret_cast<Table*>(table)));
    fixed_table_reads<kCount, kPhases, kJ, H, J + 1>(t, ix, a);
  } else if constexpr (H + 1 < kCount) {
    fixed_table_reads<kCount, kPhases, kJ, H + 1, 0>(t, ix, a);
  }
}

template <size_t kCount, size_t kPhases, size_t kJ>
[[gnu::always_inline]] inline void fixed_block_128(const uint8_t* t, const uint16_t* ix, B256* acc) {
  __m256i a[4][kJ];
#pragma GCC unroll 4
  for (size_t i = 0; i < 4; ++i)
#pragma GCC unroll 3
    for (size_t j = 0; j < kJ; ++j) a[i][j] = load(acc + i * kPhases + j);
  fixed_table_reads<kCount, kPhases, kJ>(t, ix, a);
#pragma GCC unroll 4
  for (size_t i = 0; i < 4; ++i)
#pragma GCC unroll 3
    for (size_t j = 0; j < kJ; ++j) store(acc + i * kPhases + j, a[i][j]);
}

#undef MORVAT_FOUR_TABLE_READS

template <size_t kCount, size_t kPhases>
void fixed_rows_128(const B256* tables, const uint16_t* index, B256* acc) {
  const uint8_t* t = reinterpret_cast<const uint8_t*>(tables);
  for (size_t p = 0; p < 128; p += 4) {
    size_t k0 = 0;
    for (; k0 + 3 <= kPhases; k0 += 3) fixed_block_128<kCount, kPhases, 3>(t, index + 128 * k0 + p, acc + p * kPhases + k0);
    if constexpr (kPhases % 3 == 2) fixed_block_128<kCount, kPhases, 2>(t, index + 128 * k0 + p, acc + p * kPhases + k0);
    if constexpr (kPhases % 3 == 1) fixed_block_128<kCount, kPhases, 1>(t, index + 128 * k0 + p, acc + p * kPhases + k0);
  }
}

void add_phase_table_rows_b256(const B256* tables, size_t count, const uint16_t* index, size_t phases, size_t planes,
                               B256* acc) {
  if (planes == 128 && (count == 2 || count == 4)) {
    const bool four = count == 4;
    switch (phases) {
      case 9:
        return four ? fixed_rows_128<4, 9>(tables, index, acc) : fixed_rows_128<2, 9>(tables, index, acc);
      case 17:
        return four ? fixed_rows_128<4, 17>(tables, index, acc) : fixed_rows_128<2, 17>(tables, index, acc);
      case 33:
        return four ? fixed_rows_128<4, 33>(tables, index, acc) : fixed_rows_128<2, 33>(tables, index, acc);
      case 65:
        return four ? fixed_rows_128<4, 65>(tables, index, acc) : fixed_rows_128<2, 65>(tables, index, acc);
      default:
        break;
    }
  }
  if (planes == 128 && count >= 1 && count <= 4) {
    switch (count) {
      case 1:
        return phase_rows_128<1>(tables, index, phases, acc);
      case 2:
        return phase_rows_128<2>(tables, index, phases, acc);
      case 3:
        return phase_rows_128<3>(tables, index, phases, acc);
      default:
        return phase_rows_128<4>(tables, index, phases, acc);
    }
  }
  for (size_t p = 0; p < planes; ++p)
    for (size_t k = 0; k < phases; ++k) {
      __m256i s = load(acc + p * phases + k);
      for (size_t h = 0; h < count; ++h)
        s = x2(s, load(reinterpret_cast<const uint8_t*>(tables + 256 * h) + index[(h * phases + k) * planes + p]));
      store(acc + p * phases + k, s);
    }
}

// The first sixteen sums in registers; each further one is one of them plus
// a sum of the upper four weights.
void subset_sums8_b256(const B256* w, B256* table) {
  __m256i lo[16];
  lo[0] = _mm256_setzero_si256();
  for (int i = 0; i < 4; ++i)
    for (int s = 0; s < (1 << i); ++s) lo[(1 << i) + s] = x2(lo[s], load(w + i));
  __m256i hi = _mm256_setzero_si256();
  for (int h = 0; h < 16; ++h) {
    // Gray order over the upper weights: one weight changes a step.
    const int g = h ^ (h >> 1);
    if (h > 0) hi = x2(hi, load(w + 4 + __builtin_ctz(static_cast<unsigned>(h))));
#pragma GCC unroll 16
    for (int s = 0; s < 16; ++s) store(table + 16 * g + s, x2(lo[s], hi));
  }
}

// Named locals: the frame is realigned for them, whatever the caller's slot.
B256Out dot_b128_b256_out(const B128* f, const B256* w, size_t n) {
  const B256 r = detail::dot_b128_b256(f, w, n);
  return B256Out::of(r);
}
B256Out dot_b256_out(const B256* a, const B256* b, size_t n) {
  const B256 r = detail::dot_b256(a, b, n);
  return B256Out::of(r);
}

}  // namespace

const DotKernels kDotAvx2 = {dot_b128_b256_out,   dot2_b128_b256,      dot_b256_out,
                             dot2_b256,           pair_dots_b256,      add_table_rows_b256,
                             plane_offsets_strided, add_phase_table_rows_b256, subset_sums8_b256};

}  // namespace morvat::detail

MORVAT_END_AVX2_KERNELS
