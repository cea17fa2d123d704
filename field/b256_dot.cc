/*
 * Computes inner products and table-row sums over binary-field slices. The public functions
 * forward to the kernel table that kernels() supplies; the code below them provides the portable
 * and PCLMULQDQ tables. The two differ in the inner products, where one reduces every term and the
 * other adds up raw 256-bit products and reduces at the end, and they share the table-row
 * routines. Those routines form a chain: subset sums fill 256-entry tables, bit planes of rows
 * become offsets into them, and the phase sums add up the entries picked.
 */
#include "field/b256_dot.h"

#include <cstring>

#include "field/bit_transpose.h"

namespace morvat {

B256 dot_b128_b256(const B128* f, const B256* w, size_t n) { return kernels().dot->dot_b128_b256(f, w, n).value(); }
void dot2_b128_b256(const B128* f, const B256* w, const B256* v, size_t n, B256& sw, B256& sv) {
  kernels().dot->dot2_b128_b256(f, w, v, n, sw, sv);
}
B256 dot_b256(const B256* a, const B256* b, size_t n) { return kernels().dot->dot_b256(a, b, n).value(); }
void dot2_b256(const B256* f, const B256* w, const B256* v, size_t n, B256& sw, B256& sv) {
  kernels().dot->dot2_b256(f, w, v, n, sw, sv);
}
void pair_dots_b256(const B256* a, const B256* b, size_t n, B256 sums[3]) {
  kernels().dot->pair_dots_b256(a, b, n, sums);
}
void add_table_rows_b256(const B256* const* tables, const uint8_t* const* index, size_t count, size_t n, B256* acc) {
  kernels().dot->add_table_rows_b256(tables, index, count, n, acc);
}

void plane_offsets_strided(const B128* rows, size_t stride, size_t phases, uint16_t* out) {
  kernels().dot->plane_offsets_strided(rows, stride, phases, out);
}
void add_phase_table_rows_b256(const B256* tables, size_t count, const uint16_t* index, size_t phases, size_t planes,
                               B256* acc) {
  kernels().dot->add_phase_table_rows_b256(tables, count, index, phases, planes, acc);
}

void subset_sums8_b256(const B256* w, B256* table) { kernels().dot->subset_sums8_b256(w, table); }

namespace detail {

// Collects byte j of one 64-bit half from eight rows into a word, with row q in byte q. After the
// 8x8 transpose byte b holds bit b of all eight rows, which is the table index for that plane.
void plane_offsets_strided_scalar(const B128* rows, size_t stride, size_t phases, uint16_t* out) {
  for (size_t k = 0; k < phases; ++k)
    for (unsigned half = 0; half < 2; ++half)
      for (unsigned j = 0; j < 8; ++j) {
        uint64_t x = 0;
        for (unsigned q = 0; q < 8; ++q) {
          const B128& r = rows[k + stride * q];
          x |= (((half == 0 ? r.lo : r.hi) >> (8 * j)) & 0xff) << (8 * q);
        }
        x = bit_transpose8x8(x);
        // The plane number is 64 half + 8 j + b, so bit 77 of a row comes from half 1, j = 1, b =
        // 5. The factor 32 is the size of a B256 in bytes; the largest offset, 32 * 255 = 8160,
        // fits a uint16_t.
        for (unsigned b = 0; b < 8; ++b) out[128 * k + 64 * half + 8 * j + b] = static_cast<uint16_t>(32 * ((x >> (8 * b)) & 0xff));
      }
}

void add_phase_table_rows_scalar(const B256* tables, size_t count, const uint16_t* index, size_t phases, size_t planes,
                                 B256* acc) {
  for (size_t p = 0; p < planes; ++p)
    for (size_t k = 0; k < phases; ++k) {
      B256 s = acc[p * phases + k];
      // Dividing by 32 turns the byte offset back into an entry number. The index is laid out
      // phase by phase with the planes adjacent, whereas acc keeps the phases of one plane
      // adjacent, so the two subscripts run in opposite orders.
      for (size_t h = 0; h < count; ++h) s += tables[256 * h + index[(h * phases + k) * planes + p] / 32];
      acc[p * phases + k] = s;
    }
}

// Doubles the filled part of the table with each weight: the entries below half are finished, and
// adding w[i] to each gives those with bit i set. Entry 5 is written at i = 2 as table[1] + w[2],
// which is w[0] + w[2]. The order of i matters, since each step reads what the earlier ones wrote.
void subset_sums8_scalar(const B256* w, B256* table) {
  table[0] = B256::zero();
  for (unsigned i = 0; i < 8; ++i) {
    const unsigned half = 1u << i;
    for (unsigned s = 0; s < half; ++s) table[half + s] = table[s] + w[i];
  }
}

// The baseline form of the table-row sums: two 128-bit halves a row.
void add_table_rows_sse(const B256* const* tables, const uint8_t* const* index, size_t count, size_t n, B256* acc) {
  // Each accumulator stays in two registers while all the tables are added, so acc is loaded and
  // stored once per position. The aligned loads and stores need acc and the table entries on
  // 16-byte boundaries. With count = 0 the values are written back as they were.
  for (size_t p = 0; p < n; ++p) {
    __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(acc + p));
    __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(acc + p) + 1);
    for (size_t q = 0; q < count; ++q) {
      const __m128i* e = reinterpret_cast<const __m128i*>(tables[q] + index[q][p]);
      lo = _mm_xor_si128(lo, _mm_load_si128(e));
      hi = _mm_xor_si128(hi, _mm_load_si128(e + 1));
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(acc + p), lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(acc + p) + 1, hi);
  }
}

}  // namespace detail

namespace detail {
namespace {

// The portable twin: one reduced product a term.
namespace portable {

B256 dot_b128_b256(const B128* f, const B256* w, size_t n) {
  B256 s;
  for (size_t i = 0; i < n; ++i) {
    s.c0 += b128_mul_portable(f[i], w[i].c0);
    s.c1 += b128_mul_portable(f[i], w[i].c1);
  }
  return s;
}

void dot2_b128_b256(const B128* f, const B256* w, const B256* v, size_t n, B256& sw, B256& sv) {
  // The qualifier is needed: argument-dependent lookup would also find the public function of the
  // same name and signature in morvat, and the call would be ambiguous.
  sw = portable::dot_b128_b256(f, w, n);
  sv = portable::dot_b128_b256(f, v, n);
}

B256 dot_b256(const B256* a, const B256* b, size_t n) {
  B256 s;
  for (size_t i = 0; i < n; ++i) s += b256_mul_portable(a[i], b[i]);
  return s;
}

void dot2_b256(const B256* f, const B256* w, const B256* v, size_t n, B256& sw, B256& sv) {
  sw = portable::dot_b256(f, w, n);
  sv = portable::dot_b256(f, v, n);
}

void pair_dots_b256(const B256* a, const B256* b, size_t n, B256* sums) {
  B256 s0, s1, d;
  for (size_t i = 0; i < n; ++i) {
    s0 += b256_mul_portable(a[2 * i], b[2 * i]);
    s1 += b256_mul_portable(a[2 * i + 1], b[2 * i + 1]);
    // Addition in this field is XOR, so the sum of a pair is also its difference. This product
    // therefore equals the even and odd products plus both cross terms.
    d += b256_mul_portable(a[2 * i] + a[2 * i + 1], b[2 * i] + b[2 * i + 1]);
  }
  sums[0] = s0;
  sums[1] = s1;
  sums[2] = d;
}

}  // namespace portable

// 128-bit PCLMULQDQ: 256-bit products summed unreduced, one reduction a sum.
namespace pclmul {

// A running sum of unreduced products. Carry-less products add by XOR and cannot overflow however
// many terms there are, and reduction is linear, so reducing the sum once gives the same value as
// reducing each term.
struct Acc {
  __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
  void add(__m128i a, __m128i b) {
    __m128i l, h;
    clmul128_pclmul(a, b, l, h);
    lo = _mm_xor_si128(lo, l);
    hi = _mm_xor_si128(hi, h);
  }
  __m128i reduced() const { return reduce256_pclmul(lo, hi); }
};

inline __m128i ld(const B128& b) { return load128(b); }

// (P0, P1, PM) of a B256 sum of products: p0 + K p1 and pm + p0.
inline B256 combine(const Acc& p0, const Acc& p1, const Acc& pm) {
  // With a = a0 + a1 X and X^2 = X + K, the X coefficient of a product is a0 b1 + a1 b0 + a1 b1.
  // That equals (a0 + a1)(b0 + b1) + a0 b0, which is why pm needs only p0 added. p1 is reduced
  // first because the multiplication by K takes 128-bit operands.
  const __m128i r0 = p0.reduced();
  const __m128i c0 = _mm_xor_si128(r0, mul128_pclmul(p1.reduced(), load128(kB256K)));
  return {store128(c0), store128(_mm_xor_si128(pm.reduced(), r0))};
}

// Three 128-bit multiplications per term instead of four; the reductions and the product with K
// happen once in value(), whatever the number of terms.
struct B256Acc {
  Acc p0, p1, pm;
  void add(const B256& a, const B256& b) {
    const __m128i a0 = ld(a.c0), a1 = ld(a.c1), b0 = ld(b.c0), b1 = ld(b.c1);
    p0.add(a0, b0);
    p1.add(a1, b1);
    pm.add(_mm_xor_si128(a0, a1), _mm_xor_si128(b0, b1));
  }
  B256 value() const { return combine(p0, p1, pm); }
};

// A B128 factor has no X part, so the halves of w never mix and two plain accumulators are enough.
B256 dot_b128_b256(const B128* f, const B256* w, size_t n) {
  Acc c0, c1;
  for (size_t i = 0; i < n; ++i) {
    const __m128i x = ld(f[i]);
    c0.add(x, ld(w[i].c0));
    c1.add(x, ld(w[i].c1));
  }
  return {store128(c0.reduced()), store128(c1.reduced())};
}

void dot2_b128_b256(const B128* f, const B256* w, const B256* v, size_t n, B256& sw, B256& sv) {
  Acc w0, w1, v0, v1;
  for (size_t i = 0; i < n; ++i) {
    const __m128i x = ld(f[i]);
    w0.add(x, ld(w[i].c0));
    w1.add(x, ld(w[i].c1));
    v0.add(x, ld(v[i].c0));
    v1.add(x, ld(v[i].c1));
  }
  sw = {store128(w0.reduced()), store128(w1.reduced())};
  sv = {store128(v0.reduced()), store128(v1.reduced())};
}

B256 dot_b256(const B256* a, const B256* b, size_t n) {
  B256Acc s;
  for (size_t i = 0; i < n; ++i) s.add(a[i], b[i]);
  return s.value();
}

// The two accumulators are independent; sharing the loop means one walk over f instead of two.
void dot2_b256(const B256* f, const B256* w, const B256* v, size_t n, B256& sw, B256& sv) {
  B256Acc a, b;
  for (size_t i = 0; i < n; ++i) {
    a.add(f[i], w[i]);
    b.add(f[i], v[i]);
  }
  sw = a.value();
  sv = b.value();
}

void pair_dots_b256(const B256* a, const B256* b, size_t n, B256* sums) {
  B256Acc s0, s1, d;
  for (size_t i = 0; i < n; ++i) {
    s0.add(a[2 * i], b[2 * i]);
    s1.add(a[2 * i + 1], b[2 * i + 1]);
    d.add(a[2 * i] + a[2 * i + 1], b[2 * i] + b[2 * i + 1]);
  }
  sums[0] = s0.value();
  sums[1] = s1.value();
  sums[2] = d.value();
}

}  // namespace pclmul

// The table entries that return a value are typed to return B256Out, so these wrappers pack the
// result with of() and the public functions unpack it with value().
B256Out portable_dot_b128_b256(const B128* f, const B256* w, size_t n) {
  return B256Out::of(portable::dot_b128_b256(f, w, n));
}
B256Out portable_dot_b256(const B256* a, const B256* b, size_t n) { return B256Out::of(portable::dot_b256(a, b, n)); }
B256Out pclmul_dot_b128_b256(const B128* f, const B256* w, size_t n) {
  return B256Out::of(pclmul::dot_b128_b256(f, w, n));
}
B256Out pclmul_dot_b256(const B256* a, const B256* b, size_t n) { return B256Out::of(pclmul::dot_b256(a, b, n)); }

}  // namespace

// Entries are matched to the DotKernels fields by position. The nine signatures all differ, so
// swapping two fails to compile, but leaving out the last one would silently make it null.
const DotKernels kDotPortable = {portable_dot_b128_b256, portable::dot2_b128_b256, portable_dot_b256,
                                 portable::dot2_b256,     portable::pair_dots_b256, add_table_rows_sse,
                                 plane_offsets_strided_scalar, add_phase_table_rows_scalar, subset_sums8_scalar};
// Only the multiplying kernels change at this level; the table-row entries are the same functions
// as in the portable table.
const DotKernels kDotPclmul = {pclmul_dot_b128_b256, pclmul::dot2_b128_b256, pclmul_dot_b256, pclmul::dot2_b256,
                               pclmul::pair_dots_b256, add_table_rows_sse, plane_offsets_strided_scalar,
                               add_phase_table_rows_scalar, subset_sums8_scalar};

}  // namespace detail
}  // namespace morvat
