/*
 * Evaluates the 1600 bit constraints of a Keccak round on blocks of 64 rows and adds selector
 * times (linear part plus quadratic part) to the output at the 192 points after the rows. A
 * block's lanes are read as whole words, put through theta and turned into bit planes. The planes
 * give row sums on the block's own rows and, through a lookup table, the factors of the quadratic
 * part on the first coset outside it. Transforms then carry the selector and both parts to the
 * remaining points, where they are combined. make_scratch must run first: it builds the tables and
 * the working arrays that evaluate_blocks overwrites, so one scratch serves one call at a time.
 * Byte products use a split form of B8 in which addition is still XOR, so planes can be summed in
 * that form and leave it only when multiplied.
 */
#include "chiplets/hash/keccak_skip.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <smmintrin.h>

#include "chiplets/hash/keccak_chiplet.h"
#include "chiplets/hash/keccak_constants.h"
#include "chiplets/hash/keccak_evaluate.h"
#include "chiplets/hash/keccak_kernel.h"
#include "field/dispatch.h"
#include "field/tower_basis.h"
#include "platform/cpu_features.h"
#include "platform/internal_fault.h"
#include "skip/lane_driver.h"
#include "skip/skip_basis.h"
#include "sumcheck/column_bit.h"
#include "sumcheck/column_source.h"
#include "sumcheck/packed_bits.h"

namespace morvat {

namespace {

// A block has as many rows as a uint64_t has bits, so a plane or a row mask is one word with bit i
// for row i. matches accepts only plans with this k.
constexpr uint64_t kK = 6;
constexpr uint64_t kBlock = uint64_t{1} << kK;  // 64 rows
// Output entry t stands for point 64 + t; the block's own 64 points are not output.
constexpr uint64_t kExtension = 3 * kBlock;     // points 64 .. 255

// Null when the slot is out of range, is not a PackedBit, has a column of another type or reads
// another bit, so callers need no checks of their own.
const PolyVariant::PackedBit* packed_b64(std::span<const PolyVariant> sources, uint64_t slot, uint32_t bit) {
  if (slot >= sources.size()) return nullptr;
  const auto* p = sources[slot].get_if<PolyVariant::PackedBit>();
  if (p == nullptr || p->column.type != ColumnType::B64 || p->bit != bit) return nullptr;
  return p;
}

// Compares where the cells lie, not what they hold: two equal copies at different addresses count
// as different columns.
bool same_column(const ColumnSlice& a, const ColumnSlice& b) {
  return a.type == b.type && a.data == b.data && a.len == b.len;
}

// 16 B8 values times x, lane by lane: a doubling, and the modulus's low part
// x^4 + x^3 + x + 1 where the top bit fell out.
inline __m128i times_x(__m128i v) {
  // As signed bytes, exactly those with the top bit set are below zero, so the compare gives 0xff
  // there and 0 elsewhere. For 0x80 the doubling leaves 0x00 and the result is 0x1b.
  const __m128i top = _mm_cmpgt_epi8(_mm_setzero_si128(), v);
  return _mm_xor_si128(_mm_add_epi8(v, v), _mm_and_si128(top, _mm_set1_epi8(0x1b)));
}

// A 32-byte vector of B8 values times every low nibble (lo[v] = v c) and
// every high nibble (hi[v] = (v x^4) c).
struct NibbleMultiples {
  // The first index is the nibble, the second picks bytes 0 to 15 or 16 to 31 of the vector.
  __m128i lo[16][2];
  __m128i hi[16][2];

  // Reads 32 bytes at c, with no alignment needed. pow[b] becomes c times x^b by repeated
  // doubling, and the nibble tables are XOR sums of these.
  explicit NibbleMultiples(const uint8_t* c) {
    __m128i pow[8][2];
    pow[0][0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
    pow[0][1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16));
    for (unsigned b = 1; b < 8; ++b)
      for (unsigned h = 0; h < 2; ++h) pow[b][h] = times_x(pow[b - 1][h]);
    for (unsigned h = 0; h < 2; ++h) {
      lo[0][h] = hi[0][h] = _mm_setzero_si128();
      for (unsigned v = 1; v < 16; ++v) {
        const unsigned bit = 31 - static_cast<unsigned>(__builtin_clz(v));  // the top bit of v
        // The entry without the top bit is already filled, so one XOR is enough: for v = 6 the top
        // bit is 2 and lo[6] = lo[2] ^ pow[2].
        lo[v][h] = _mm_xor_si128(lo[v ^ (1u << bit)][h], pow[bit][h]);
        hi[v][h] = _mm_xor_si128(hi[v ^ (1u << bit)][h], pow[4 + bit][h]);
      }
    }
  }
};

}  // namespace

namespace detail {

// Transposes in place: bit b of word k trades places with bit k of word b, bit 0 being the lowest.
// Applied twice it gives the input back. w must hold 64 words.
void transpose_bits_64(uint64_t* w) {
  static constexpr uint64_t kMasks[6] = {0x00000000ffffffffull, 0x0000ffff0000ffffull, 0x00ff00ff00ff00ffull,
                                         0x0f0f0f0f0f0f0f0full, 0x3333333333333333ull, 0x5555555555555555ull};
  for (unsigned level = 0, j = 32; j != 0; ++level, j >>= 1) {
    const uint64_t m = kMasks[level];
    // Visits just the k with bit j clear, the upper word of each pair being k + j. For j = 2 the
    // sequence is 0, 1, 4, 5, 8 and so on.
    for (unsigned k = 0; k < 64; k = (k + j + 1) & ~j) {
      // t marks the bits that differ between the high part of w[k] and the low part of w[k + j];
      // XORing it into both swaps them without a temporary copy.
      const uint64_t t = ((w[k] >> j) ^ w[k + j]) & m;
      w[k] ^= t << j;
      w[k + j] ^= t;
    }
  }
}

// For each group of four roots, 16 entries of 32 bytes: entry n is the XOR of the coefficients 4 g
// + b over the set bits b of n. One lookup then replaces four conditional additions. The bytes are
// XORed as they come, so the sums are in whatever form coef has.
std::vector<uint8_t> keccak_row_tables(const uint8_t* coef) {
  std::vector<uint8_t> t(kKeccakRowTableBytes);
  for (unsigned g = 0; g < kKeccakSkipRoots / 4; ++g)
    for (unsigned n = 1; n < 16; ++n) {
      // Removing the lowest bit leads to a smaller entry that is already done: entry 6 is entry 4
      // XOR coefficient 4 g + 1. Entry 0 keeps the zeros of the allocation.
      const unsigned low = static_cast<unsigned>(__builtin_ctz(n));
      uint8_t* e = t.data() + 32 * (16 * size_t{g} + n);
      const uint8_t* rest = t.data() + 32 * (16 * size_t{g} + (n & (n - 1)));
      const uint8_t* c = coef + 32 * (4 * size_t{g} + low);
      for (unsigned i = 0; i < 32; ++i) e[i] = rest[i] ^ c[i];
    }
  return t;
}

// Adds coefficient j to row t of row_lin when bit t of masks[2 j] is set, and to row_quad by
// masks[2 j + 1]. The rows are added to, not overwritten, so the caller clears them first.
void keccak_row_sums(const uint64_t* masks, const uint8_t* coef, uint8_t* row_lin, uint8_t* row_quad) {
  const std::span<uint8_t> lin(row_lin, 32 * kBlock), quad(row_quad, 32 * kBlock);
  for (unsigned j = 0; j < kKeccakSkipRoots; ++j) {
    const std::span<const uint8_t> c(coef + 32 * j, 32);
    xor_rows_by_mask(lin, c, 32, masks[2 * j]);
    xor_rows_by_mask(quad, c, 32, masks[2 * j + 1]);
  }
}

// For each point p and root j, multiplies the two plane values and adds product times coefficient
// to the 32 bytes of p. The values in ext are in split form, the coefficients and acc in plain B8.
// acc is added to, so it must start at zero.
void keccak_quad_coset(const uint8_t* ext, const uint16_t* inputs, const uint8_t* coef, const uint8_t* mul,
                       uint8_t* acc) {
  for (unsigned j = 0; j < kKeccakSkipRoots; ++j) {
    const uint8_t* e1 = ext + kBlock * inputs[2 * j];
    const uint8_t* e2 = ext + kBlock * inputs[2 * j + 1];
    // The coefficient's multiples by the low and the high nibbles, each
    // table filled from the coefficient times x^0 .. x^7.
    NibbleMultiples t(coef + 32 * j);
    for (unsigned p = 0; p < kBlock; ++p) {
      // The table takes two split forms and returns a plain B8 byte, which is what the nibble
      // multiples of a B8 coefficient need.
      const uint8_t prod = mul[256 * e1[p] + e2[p]];
      __m128i* a = reinterpret_cast<__m128i*>(acc + 32 * p);
      // A product 0xa3 adds lo[3] and hi[10], since 0xa3 = 3 + 10 x^4 and multiplication
      // distributes over XOR.
      const unsigned l = prod & 15, h = prod >> 4;
      _mm_storeu_si128(a, _mm_xor_si128(_mm_loadu_si128(a), _mm_xor_si128(t.lo[l][0], t.hi[h][0])));
      _mm_storeu_si128(a + 1, _mm_xor_si128(_mm_loadu_si128(a + 1), _mm_xor_si128(t.lo[l][1], t.hi[h][1])));
    }
  }
}

namespace {

// Plain repeated multiplication, with a^0 = 1; the exponents used while building the tables are at
// most 16.
uint8_t b8_pow(uint8_t a, unsigned e) {
  B8 r{1};
  for (unsigned i = 0; i < e; ++i) r = r * B8{a};
  return r.v;
}

// Builds the split form a0 + a1 X of B8, with a0 in the low nibble and a1 in the high one, both in
// B4, together with the small tables that multiply in it. Each assumption is checked here, and a
// failure is an internal fault rather than a wrong product later.
KeccakSplitProducts make_split_products() {
  KeccakSplitProducts t{};
  // b: an element of B4 (b^16 = b) of order 15; X: x itself, outside B4.
  uint8_t gen = 0;
  for (unsigned c = 2; c < 256 && gen == 0; ++c) {
    const uint8_t v = static_cast<uint8_t>(c);
    // v^16 = v with v nonzero means v^15 = 1, so the order divides 15. Ruling out v^3 = 1 and v^5
    // = 1 also rules out orders 1, 3 and 5, which leaves 15.
    if (b8_pow(v, 16) == v && b8_pow(v, 3) != 1 && b8_pow(v, 5) != 1) gen = v;
  }
  const uint8_t xg = 0x02;
  if (gen == 0 || b8_pow(xg, 16) == xg) internal_fault("keccak skip kernel: no split form of B8");
  uint8_t basis[8];
  for (unsigned k = 0; k < 4; ++k) {
    // The low four basis elements are 1, b, b^2, b^3 and the high four are the same times X. Hence
    // split form 2 is b and 0x10 is X, which the steps below rely on.
    basis[k] = b8_pow(gen, k);
    basis[4 + k] = (B8{basis[k]} * B8{xg}).v;
  }
  // 256 inputs with no repeated value make the map a permutation, so from_b8 ends up filled at all
  // 256 places.
  bool seen[256] = {};
  for (unsigned n = 0; n < 256; ++n) {
    uint8_t v = 0;
    // The map is an XOR over bits, so the split form of a sum is the XOR of the split forms.
    for (unsigned k = 0; k < 8; ++k)
      if ((n >> k) & 1) v ^= basis[k];
    if (seen[v]) internal_fault("keccak skip kernel: no split form of B8");
    seen[v] = true;
    t.to_b8[n] = v;
    t.from_b8[v] = static_cast<uint8_t>(n);
  }
  const auto split_product = [&t](unsigned a, unsigned b) -> unsigned {
    return t.from_b8[(B8{t.to_b8[a]} * B8{t.to_b8[b]}).v];
  };
  // Runs through the powers of b, all 15 nonzero elements of B4, and records each power and its
  // logarithm.
  uint8_t x = 1;
  for (unsigned i = 0; i < 15; ++i) {
    t.exp[i] = x;
    t.log[x] = static_cast<uint8_t>(i);
    x = static_cast<uint8_t>(split_product(x, 2));
  }
  t.log[0] = 0xc0;
  // X times X in split form: the low nibble t0 and the high nibble t1 give X^2 = t0 + t1 X.
  const unsigned sq = split_product(0x10, 0x10);
  const unsigned t0 = sq & 15, t1 = sq >> 4;
  for (unsigned n = 0; n < 16; ++n) {
    t.times_t0[n] = static_cast<uint8_t>(split_product(t0, n));
    // The factor is 1 + t1 because the cross term of the three-product form below already brings
    // in a1 b1 once.
    t.times_t1[n] = static_cast<uint8_t>(split_product(1 ^ t1, n));
    // Products within B4 must stay in the low nibble; a larger value would mean that the low half
    // is not closed under multiplication.
    if (t.exp[n] > 15 || t.times_t0[n] > 15 || t.times_t1[n] > 15)
      internal_fault("keccak skip kernel: no split form of B8");
  }
  const auto b4 = [&t](unsigned a, unsigned b) -> unsigned {
    if (a == 0 || b == 0) return 0;
    // Each logarithm is at most 14, so the sum is at most 28 and one subtraction of 15 reduces it:
    // logs 9 and 8 give 17, hence exp[2]. Zero has no logarithm and is handled before this.
    const unsigned s = t.log[a] + t.log[b];
    return t.exp[s >= 15 ? s - 15 : s];
  };
  for (unsigned a = 0; a < 256; ++a)
    for (unsigned b = 0; b < 256; ++b) {
      const unsigned a0 = a & 15, a1 = a >> 4, b0 = b & 15, b1 = b >> 4;
      const unsigned m0 = b4(a0, b0), m1 = b4(a1, b1), m2 = b4(a0 ^ a1, b0 ^ b1);
      // With m1 standing for a1 b1 and X^2 = t0 + t1 X, the low half is m0 + t0 m1 and the high
      // half is m2 + m0 + (1 + t1) m1. The loops compare this with the true product for all 65536
      // pairs.
      const unsigned lo = m0 ^ t.times_t0[m1], hi = m2 ^ m0 ^ t.times_t1[m1];
      if (((hi << 4) | lo) != split_product(a, b)) internal_fault("keccak skip kernel: split products");
    }
  return t;
}

}  // namespace

// Built on first use and kept for the life of the program; the language makes the first call safe
// when threads race for it.
const KeccakSplitProducts& keccak_split_products() {
  static const KeccakSplitProducts t = make_split_products();
  return t;
}

// 64 KB, indexed 256 a + c with both factors in split form, while the entry is plain B8.
const uint8_t* keccak_split_product_table() {
  static const std::vector<uint8_t> table = [] {
    const KeccakSplitProducts& sp = keccak_split_products();
    std::vector<uint8_t> t(256 * 256);
    for (unsigned a = 0; a < 256; ++a)
      for (unsigned c = 0; c < 256; ++c) t[256 * a + c] = (B8{sp.to_b8[a]} * B8{sp.to_b8[c]}).v;
    return t;
  }();
  return table.data();
}

// Row 2 i + h, entry n holds the field element, in polynomial form, whose byte i in tower form
// comes from the B8 value n << (4 h). A 32-byte accumulator is thus converted by adding 64
// entries; entry 0 of each row stays zero.
const B256* keccak_lift_table() {
  static const std::vector<B256> table = [] {
    std::vector<B256> t(64 * 16, B256::zero());
    for (unsigned i = 0; i < 32; ++i)
      for (unsigned h = 0; h < 2; ++h)
        for (unsigned n = 1; n < 16; ++n) {
          std::array<uint8_t, 32> bytes{};
          bytes[i] = b8_to_tower(static_cast<uint8_t>(n << (4 * h)));
          t[16 * (2 * i + h) + n] = tower_to_poly(*B256::from_bytes(bytes));
        }
    return t;
  }();
  return table.data();
}

// Multiples of each coefficient byte by a split-form value, 16 for its low nibble and 16 for its
// high one; the results are plain B8.
std::vector<uint8_t> keccak_quad_tables(const uint8_t* coef) {
  const KeccakSplitProducts& sp = keccak_split_products();
  // by_bit[k][v]: v times the split form with bit k alone; an entry is the sum
  // of these over the bits of n (of 16 n in its upper half).
  std::array<std::array<uint8_t, 256>, 8> by_bit;
  for (unsigned k = 0; k < 8; ++k)
    for (unsigned v = 0; v < 256; ++v) by_bit[k][v] = (B8{sp.to_b8[1u << k]} * B8{static_cast<uint8_t>(v)}).v;
  std::vector<uint8_t> t(kKeccakQuadTableBytes);
  for (unsigned j = 0; j < kKeccakSkipRoots; ++j)
    for (unsigned i = 0; i < 32; ++i) {
      const uint8_t c = coef[32 * j + i];
      // Roots are grouped in chunks. Within a chunk the two bytes of a pair of coordinates share a
      // 64-byte entry, and the chunk's roots follow each other within the same pair. Coordinate 5,
      // for example, is in pair 2, in the second 32 bytes.
      uint8_t* e = t.data() + 64 * (32 * (16 * (size_t{j} / kKeccakQuadChunk) + i / 2) + j % kKeccakQuadChunk) +
                   32 * (i % 2);
      e[0] = e[16] = 0;
      for (unsigned n = 1; n < 16; ++n) {
        const unsigned low = static_cast<unsigned>(__builtin_ctz(n));
        // Same subset recurrence as for the row tables: e[6] = e[4] ^ by_bit[1][c].
        e[n] = e[n & (n - 1)] ^ by_bit[low][c];
        e[16 + n] = e[16 + (n & (n - 1))] ^ by_bit[4 + low][c];
      }
    }
  return t;
}

}  // namespace detail

// Fills both shared tables. They need the coefficients in different forms: the quadratic tables
// take tower bytes mapped to B8, the row tables the raw polynomial bytes, because row sums are
// XORed directly into B256 values.
void KeccakKernel::make_skip_tables() const {
  if (coefficients().size() < detail::kKeccakSkipRoots) internal_fault("keccak skip kernel: missing coefficients");
  std::vector<uint8_t> coef(32 * detail::kKeccakSkipRoots);
  for (size_t j = 0; j < detail::kKeccakSkipRoots; ++j) {
    const std::array<uint8_t, 32> tower = poly_to_tower(coefficients()[j]).bytes();
    for (unsigned i = 0; i < 32; ++i) coef[32 * j + i] = tower_byte_to_b8(tower[i]);
  }
  skip_tables_->quad = std::make_shared<const std::vector<uint8_t>>(detail::keccak_quad_tables(coef.data()));
  skip_tables_->rows = std::make_shared<const std::vector<uint8_t>>(
      detail::keccak_row_tables(reinterpret_cast<const uint8_t*>(coefficients().data())));
}

std::shared_ptr<const std::vector<uint8_t>> KeccakKernel::skip_quad_tables() const {
  // Both getters use the same once flag, so whichever is called first builds both tables and later
  // calls only return them. The returned shared pointer keeps a table alive for the scratch that
  // holds it.
  std::call_once(skip_tables_->once, [this] { make_skip_tables(); });
  return skip_tables_->quad;
}

std::shared_ptr<const std::vector<uint8_t>> KeccakKernel::skip_row_tables() const {
  std::call_once(skip_tables_->once, [this] { make_skip_tables(); });
  return skip_tables_->rows;
}

uint8_t tower_byte_to_b8(uint8_t byte) {
  uint8_t r = 0;
  // The map is linear: each set bit of the byte contributes its image. Negating the bit gives all
  // ones or zero, which selects without a branch; byte 5 gives kTowerByteToB8[0] ^
  // kTowerByteToB8[2].
  for (unsigned b = 0; b < 8; ++b) r ^= static_cast<uint8_t>(-((byte >> b) & 1) & kTowerByteToB8[b]);
  return r;
}

// XORs row_value into the rows whose mask bit is set. Only whole rows count, so trailing bytes of
// the buffer that do not fill a row are left as they are.
void xor_rows_by_mask(std::span<uint8_t> buffer, std::span<const uint8_t> row_value, uint64_t row_len, uint64_t mask) {
  if (row_len == 0) internal_fault("chunk size must be non-zero");
  if (row_value.size() < row_len) internal_fault("xor_rows_by_mask: row value shorter than a row");
  const uint64_t rows = buffer.size() / row_len;
  if (row_len == 32 && rows <= 64) {
    // The kernel's case: one B256 a row, rows picked by the set bits.
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row_value.data()));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row_value.data() + 16));
    // Drops bits for rows the buffer does not have, which would otherwise be written past its end.
    // With 64 rows the shift would be undefined, and no bit needs dropping.
    if (rows < 64) mask &= (uint64_t{1} << rows) - 1;
    while (mask != 0) {
      auto* row = reinterpret_cast<__m128i*>(buffer.data() + 32 * static_cast<uint64_t>(__builtin_ctzll(mask)));
      _mm_storeu_si128(row, _mm_xor_si128(_mm_loadu_si128(row), v0));
      _mm_storeu_si128(row + 1, _mm_xor_si128(_mm_loadu_si128(row + 1), v1));
      mask &= mask - 1;
    }
    return;
  }
  for (uint64_t t = 0; t < rows; ++t) {
    // The mask repeats every 64 rows, so row 65 follows bit 1.
    if (!((mask >> (t % 64)) & 1)) continue;
    uint8_t* row = buffer.data() + t * row_len;
    for (uint64_t i = 0; i < row_len; ++i) row[i] ^= row_value[i];
  }
}

// Extends 16 bit columns at once: lane l takes bit 16 (q mod 4) + l of each row's word.
// make_scratch reads the result with lane l at entries 64 l to 64 l + 63.
Status keccak_skip_transform(ByteSkipTables& tables, std::span<const uint64_t, 64> lane_words, unsigned q,
                             std::span<B8> output) {
  const uint64_t c = tables.block_cells.size();
  for (uint64_t i = 0; i < std::min<uint64_t>(c, 64); ++i)
    for (unsigned l = 0; l < 16; ++l)
      tables.block_cells[i].lane[l] = B8{static_cast<uint8_t>((lane_words[i] >> (16 * (q % 4) + l)) & 1)};
  const uint64_t n = tables.extension.n;
  // The first test settles c = 64 before the division, so at that point n can only be 1.
  if (c != kBlock || tables.work_cells.size() < 2 * kBlock || n == 0 || n > 64 / c)
    return ProverError::protocol("skip", "ss06");
  const auto done = skip_lane_driver<B8>(tables.extension, tables.block_cells, tables.work_cells, output);
  if (!done.ok()) return ProverError::protocol("skip", "ss06");
  return {};
}

// Accepts only the layout that keccak_block_rows can read. That function takes a lane as one
// 64-bit cell, so the 64 current slots of a lane have to be bits 0 to 63, in order, of a single
// B64 column.
bool KeccakKernel::matches(std::span<const PolyVariant> sources, const SkipPlan& plan) const {
  if (plan.lane != SkipLane::B8 || plan.d != 4 || plan.k != kK) return false;
  for (unsigned x = 0; x < 5; ++x)
    for (unsigned y = 0; y < 5; ++y) {
      const unsigned base = 320 * x + 64 * y;
      const PolyVariant::PackedBit* lane = packed_b64(sources, current_slots()[base], 0);
      if (lane == nullptr) return false;
      for (unsigned z = 0; z < 64; ++z) {
        const PolyVariant::PackedBit* cur = packed_b64(sources, current_slots()[base + z], z);
        if (cur == nullptr || !same_column(cur->column, lane->column)) return false;
        // The evaluation takes the following row from the current column and does not look at the
        // next slots, so they must be shown here to name the same column and bit.
        const uint64_t ns = next_slots()[base + z];
        if (ns >= sources.size()) return false;
        const auto* nxt = sources[ns].get_if<PolyVariant::PackedBitNext>();
        if (nxt == nullptr || nxt->bit != z || !same_column(nxt->column, lane->column)) return false;
      }
    }
  // Flags and selector may have any layout that yields a bit. Only row 0 is tried here; a later
  // row that yields none is the error "kk06" during evaluation.
  for (uint64_t slot : round_flag_slots())
    if (!column_bit_at(sources, slot, 0)) return false;
  return column_bit_at(sources, selector_slot(), 0).has_value();
}

Result<std::unique_ptr<SkipScratch>> KeccakKernel::make_scratch(const SkipPlan& plan) const {
  Result<ByteSkipTables> tables = SkipDomain::new_b8(plan, 1);
  if (!tables.ok()) return std::move(tables).error();
  Result<SkipDomain> domain = SkipDomain::create(plan);
  if (!domain.ok()) return std::move(domain).error();
  const uint64_t b = uint64_t{1} << plan.k;
  // The shifts below read the points b, 2 b and 3 b, so the domain must reach past index 3 b.
  if (domain->points.size() <= 3 * b) internal_fault("keccak skip kernel: the domain holds no third coset");
  auto small = AdditiveNtt::create(static_cast<uint32_t>(plan.k));
  auto large = AdditiveNtt::create(static_cast<uint32_t>(plan.k + 1));
  if (!small.ok() || !large.ok()) return ProverError::protocol("skip", "ss06");
  auto s = std::make_unique<KeccakSkipScratch>(std::move(tables).value(), std::move(small).value(),
                                               std::move(large).value());
  // The first point of each of the three cosets after the rows, used as the shifts of the
  // transforms.
  s->shifts = {domain->points[b], domain->points[2 * b], domain->points[3 * b]};
  const std::span<const B256> coef = coefficients();
  // The coefficients are kept twice: as B8 bytes for the products on the coset, and in polynomial
  // form for the row sums.
  s->coef_b8.assign(32 * coef.size(), 0);
  s->coef_poly.assign(coef.begin(), coef.end());
  for (size_t j = 0; j < coef.size(); ++j) {
    const std::array<uint8_t, 32> tower = poly_to_tower(coef[j]).bytes();
    for (unsigned i = 0; i < 32; ++i) s->coef_b8[32 * j + i] = tower_byte_to_b8(tower[i]);
  }
  s->tower_basis.resize(32);
  for (unsigned i = 0; i < 32; ++i) {
    std::array<uint8_t, 32> t{};
    t[i] = 1;
    s->tower_basis[i] = tower_to_poly(*B256::from_bytes(t));
  }
  constexpr uint64_t n = detail::kKeccakSkipBatch;
  // Arrays scaled by n keep one part per block of a batch between the phases of evaluate_blocks.
  // The others hold one block at a time and are overwritten by the next.
  s->plane_ext.assign(n * 1600 * b, B8{});
  s->acc.assign(n * 32 * b, 0);
  s->row_lin.assign(b, B256::zero());
  s->row_quad.assign(b, B256::zero());
  s->lin.assign(n * b, B256::zero());
  s->sel.assign(n * b, B256::zero());
  s->lin_ext.assign(3 * b, B256::zero());
  s->sel_ext.assign(3 * b, B256::zero());
  s->quad.assign(n * 2 * b, B256::zero());
  s->quad_c1.assign(b, B256::zero());
  s->ext_coef.assign(b, B256::zero());
  s->ext_work.assign(b, B256::zero());
  const detail::KeccakSplitProducts& split = detail::keccak_split_products();
  s->b8_products = detail::keccak_split_product_table();
  // Called only so that the static table is built now and not during the first block.
  detail::keccak_lift_table();
  // The plane table: the extension of every unit row vector (four
  // transforms of 16 lanes) in split form, then the subset sums of each byte
  // of rows.
  {
    std::vector<uint8_t> unit(64 * b);  // unit[i 64 + p]: row i's extension at coset point p
    std::vector<B8> out(16 * b);
    for (unsigned m = 0; m < 4; ++m) {
      std::array<uint64_t, 64> words{};
      // Row 16 m + l has only lane l set, so a single transform extends 16 unit vectors. With m =
      // 1 and l = 3 it is the unit vector of row 19.
      for (unsigned l = 0; l < 16; ++l) words[16 * m + l] = uint64_t{1} << l;
      if (Status st = keccak_skip_transform(s->byte_tables, words, 0, out); !st.ok()) return std::move(st).error();
      for (unsigned l = 0; l < 16; ++l)
        for (uint64_t p = 0; p < b; ++p) unit[(16 * m + l) * b + p] = split.from_b8[out[l * b + p].v];
    }
    // 128 KB: for each byte position g and byte value, the 64 coset values of those row bits. Row
    // v = 6 is row 4 XOR the unit extension of row 8 g + 1.
    s->plane_table.assign(8 * 256 * b, 0);
    for (unsigned g = 0; g < 8; ++g)
      for (unsigned v = 1; v < 256; ++v) {
        const unsigned low = static_cast<unsigned>(__builtin_ctz(v));
        uint8_t* row = s->plane_table.data() + ((g << 8) | v) * b;
        const uint8_t* rest = s->plane_table.data() + ((g << 8) | (v & (v - 1))) * b;
        for (uint64_t p = 0; p < b; ++p) row[p] = rest[p] ^ unit[(8 * g + low) * b + p];
      }
  }
  // The two planes whose product is the quadratic part of constraint j, fixed by the round's
  // wiring and therefore computed once.
  s->quad_inputs.resize(2 * 1600);
  for (unsigned X = 0; X < 5; ++X)
    for (unsigned Y = 0; Y < 5; ++Y) {
      const KeccakRootInputs in = keccak_root_inputs(X, Y);
      for (unsigned z = 0; z < 64; ++z) {
        const unsigned j = 320 * X + 64 * Y + z;
        s->quad_inputs[2 * j] = static_cast<uint16_t>(in.at(1, z));
        s->quad_inputs[2 * j + 1] = static_cast<uint16_t>(in.at(2, z));
      }
    }
  s->row_masks.assign(2 * 1600, 0);
  // Without the CPU support the table pointers stay null, and the evaluation takes the portable
  // path when it finds them so.
  if (cpu_features().has_avx2_kernels()) {
    s->quad_tables = skip_quad_tables();
    s->row_tables = skip_row_tables();
    s->quad_work.assign(detail::keccak_quad_work_bytes(n), 0);
    s->row_work.assign(detail::kKeccakRowWork, 0);
  }
  // The parts are carved out by offset in keccak_block_rows, in this order, and keccak_scratch
  // checks the same sum. A change to one has to be made in all three.
  s->words.assign(25 * 65 + 25 * 64 + 64 + 1600 + 1600 + 64, 0);
  return std::unique_ptr<SkipScratch>(std::move(s));
}

Status KeccakKernel::evaluate(std::span<const PolyVariant> sources, uint64_t block, SkipScratch& scratch,
                              std::span<B256> out) const {
  // A batch of one uses the whole of out, so the stride passed here has no effect.
  return evaluate_blocks(sources, block, 1, scratch, out, out.size());
}

// The number of blocks to hand over at once; evaluate_blocks faults on more than kKeccakSkipBatch.
uint64_t KeccakKernel::block_batch() const { return detail::kKeccakSkipBlocksAtOnce; }

namespace {

// The scratch of a Keccak skip kernel, checked for its shape; null for
// another kernel's.
KeccakSkipScratch* keccak_scratch(const KeccakKernel& kernel, SkipScratch& scratch) {
  // A scratch of another type is a plain error for the caller to report, while one of the right
  // type but the wrong size is an internal fault. The later code works with raw pointers and
  // relies on these sizes.
  auto* sc = dynamic_cast<KeccakSkipScratch*>(&scratch);
  if (sc == nullptr) return nullptr;
  if (kernel.coefficients().size() < kKeccakNumRoots) internal_fault("keccak skip kernel: missing coefficients");
  constexpr uint64_t n = detail::kKeccakSkipBatch;
  if (sc->plane_ext.size() < n * 1600 * kBlock || sc->quad.size() < n * 2 * kBlock || sc->quad_c1.size() != kBlock ||
      sc->lin_ext.size() < kExtension || sc->sel_ext.size() < kExtension || sc->coef_b8.size() < 32 * 1600 ||
      sc->words.size() < 25 * 65 + 25 * 64 + 64 + 3200 + 64 || sc->quad_inputs.size() < 2 * 1600 ||
      sc->b8_products == nullptr || sc->plane_table.size() < 8 * 256 * kBlock || sc->acc.size() < n * 32 * kBlock ||
      sc->row_masks.size() < 2 * 1600 || sc->row_lin.size() < kBlock || sc->row_quad.size() < kBlock ||
      sc->lin.size() < n * kBlock || sc->sel.size() < n * kBlock)
    internal_fault("keccak skip kernel: scratch of another shape");
  return sc;
}

// Steps 1 to 8, 6 and 7 of one block into slot `slot` of the batch: its
// planes extended onto coset 1, its row sums, its selector. `active` stays
// false for a block whose selector is zero on every row (the table's
// padding): its selector extension is zero, it adds nothing.
Status keccak_block_rows(const KeccakKernel& kernel, std::span<const PolyVariant> sources, uint64_t block,
                         KeccakSkipScratch* sc, uint64_t slot, bool& active) {
  active = false;
  uint64_t* a = sc->words.data();       // A[lane][i], i = 0 .. 64
  uint64_t* at = a + 25 * 65;           // A'[lane][i], i < 64, then its planes
  uint64_t* rc = at + 25 * 64;          // rc[i], then its planes
  uint64_t* planes = rc + 64;           // P[bit index]
  uint64_t* next = planes + 1600;       // Nx[bit index]
  const uint64_t row0 = kBlock * block;
  B256* const lin = sc->lin.data() + slot * kBlock;
  B256* const quad = sc->quad.data() + slot * 2 * kBlock;
  B256* const sel = sc->sel.data() + slot * kBlock;

  // The lanes' columns (their checks first, so that a block's errors do not
  // depend on its selector).
  const uint64_t* lane_cells[25];
  uint64_t lane_mask[25];
  for (unsigned lane = 0; lane < 25; ++lane) {
    // Lanes are counted x + 5 y here, but slots, planes and coefficients go by 320 x + 64 y: lane
    // 7 is x = 2, y = 1 and starts at 704.
    const unsigned base = 320 * (lane % 5) + 64 * (lane / 5);
    const PolyVariant::PackedBit* p = packed_b64(sources, kernel.current_slots()[base], 0);
    if (p == nullptr) return ProverError::invariant("kk06");
    if (p->column.len == 0) internal_fault("keccak skip kernel: empty lane column");
    lane_cells[lane] = static_cast<const uint64_t*>(p->column.data);
    // The AND with len - 1 is a modulo only for a power-of-two length. With 1024 rows, block 15
    // finds its row 64 at cell 0.
    lane_mask[lane] = p->column.len - 1;
  }
  // 4. Round constants and the selector, row by row. When the 24 round flags
  // are bits of one packed column (the chiplet's layout), one cell a row
  // gives them all.
  const ColumnSlice* flag_column = nullptr;
  std::array<uint32_t, kKeccakRounds> flag_bits{};
  for (unsigned m = 0; m < kKeccakRounds; ++m) {
    const uint64_t slot = kernel.round_flag_slots()[m];
    const auto* p = slot < sources.size() ? sources[slot].get_if<PolyVariant::PackedBit>() : nullptr;
    if (p == nullptr || !is_packed_type(p->column.type) || p->column.len == 0 ||
        p->bit >= packed_bits(p->column.type) || (flag_column != nullptr && !same_column(*flag_column, p->column))) {
      // One flag that does not fit sends all of them to the bit-by-bit reading.
      flag_column = nullptr;
      break;
    }
    flag_column = &p->column;
    flag_bits[m] = p->bit;
  }
  uint64_t s_mask = 0;
  for (unsigned i = 0; i < kBlock; ++i) {
    uint64_t r = 0;
    if (flag_column != nullptr) {
      const uint64_t w = coordinate_word(packed_width_code(flag_column->type),
                                         packed_cell(*flag_column, (row0 + i) & (flag_column->len - 1)));
      // With one flag set this is that round's constant, with none it is zero; several flags would
      // XOR their constants.
      for (unsigned m = 0; m < kKeccakRounds; ++m)
        if ((w >> flag_bits[m]) & 1) r ^= kKeccakRoundConstants[m];
    } else {
      for (unsigned m = 0; m < kKeccakRounds; ++m) {
        const std::optional<unsigned> bit = column_bit_at(sources, kernel.round_flag_slots()[m], row0 + i);
        if (!bit) return ProverError::invariant("kk06");
        if (*bit) r ^= kKeccakRoundConstants[m];
      }
    }
    rc[i] = r;
    const std::optional<unsigned> s = column_bit_at(sources, kernel.selector_slot(), row0 + i);
    if (!s) return ProverError::invariant("kk06");
    s_mask |= uint64_t{*s} << i;
  }
  // A block whose selector is zero on every row (the table's padding) has a
  // zero selector extension: it adds nothing.
  if (s_mask == 0) return {};
  // An inactive block returns before this and leaves the slot's arrays as an earlier batch left
  // them, so the caller has to skip such slots in the later phases.
  active = true;
  // 1-2. The lanes' words of tower coordinates, rows 64 B .. 64 B + 64. A
  // worker's blocks mostly follow each other, and 25 short streams give the
  // hardware prefetcher little to go on: the next block's cells are asked
  // for now.
  for (unsigned lane = 0; lane < 25; ++lane) {
    // 65 rows, because the constraint of row 63 compares with the state at row 64, the first row
    // of the next block.
    for (unsigned i = 0; i <= kBlock; ++i)
      a[65 * lane + i] = coordinate_word<3>(lane_cells[lane][(row0 + i) & lane_mask[lane]]);
    // Eight cells of 8 bytes fill a 64-byte cache line, hence the step of 8. Row 64 has just been
    // read, so this starts at row 72.
    for (unsigned i = kBlock + 8; i <= 2 * kBlock; i += 8)
      _mm_prefetch(reinterpret_cast<const char*>(lane_cells[lane] + ((row0 + i) & lane_mask[lane])), _MM_HINT_T0);
  }
  // 3. Theta on rows 0 .. 63; the lanes are indexed x + 5y.
  for (unsigned i = 0; i < kBlock; ++i) {
    uint64_t c[5];
    for (unsigned x = 0; x < 5; ++x) {
      c[x] = 0;
      for (unsigned y = 0; y < 5; ++y) c[x] ^= a[65 * (x + 5 * y) + i];
    }
    for (unsigned x = 0; x < 5; ++x) {
      // The parity of column x - 1, written x + 4 modulo 5, and that of column x + 1 rotated left
      // by one. A whole lane is handled per step because its 64 bits share a word.
      const uint64_t cp = c[(x + 1) % 5];
      const uint64_t d = c[(x + 4) % 5] ^ ((cp << 1) | (cp >> 63));
      for (unsigned y = 0; y < 5; ++y) at[64 * (x + 5 * y) + i] = a[65 * (x + 5 * y) + i] ^ d;
    }
  }
  // 5. Bit planes: P[x][y][z] bit i = bit z of A'[x][y][i]. The AVX2 row
  // sums read their masks a row a word, straight from the lanes; the
  // portable ones also take Nx (rows 1 .. 64 of A) and the round constants
  // as planes.
  const bool wide_rows = kernel_level() >= KernelLevel::Avx2 && cpu_features().has_avx2_kernels() &&
                         sc->row_tables != nullptr && sc->row_tables->size() >= detail::kKeccakRowTableBytes &&
                         sc->row_work.size() >= detail::kKeccakRowWork;
  if (wide_rows) {
    // Word 64 (5 X + Y) + t, bit z: the linear (quadratic) part of
    // constraint (X, Y, z) at row t. B[X][Y] = rot(A'[x'][y'], r).
    uint64_t* lin_t = sc->row_work.data();
    uint64_t* quad_t = lin_t + detail::kKeccakSkipRoots;
    for (unsigned X = 0; X < 5; ++X)
      for (unsigned Y = 0; Y < 5; ++Y) {
        const KeccakRootInputs in = keccak_root_inputs(X, Y);
        const uint64_t* src[3];
        // Turns a plane index back into a lane: 704 / 320 gives x = 2, 704 / 64 mod 5 gives y = 1,
        // so the words start at lane 7.
        for (unsigned k = 0; k < 3; ++k) src[k] = at + 64 * (in.base[k] / 320 + 5 * (in.base[k] / 64 % 5));
        const unsigned r0 = in.rot[0], r1 = in.rot[1], r2 = in.rot[2];
        // One word further than the lane's start, so nx[t] is row t + 1.
        const uint64_t* nx = a + 65 * (X + 5 * Y) + 1;
        uint64_t* lo = lin_t + 64 * (5 * X + Y);
        uint64_t* qo = quad_t + 64 * (5 * X + Y);
        for (unsigned t = 0; t < kBlock; ++t) {
          const uint64_t b0 = std::rotl(src[0][t], static_cast<int>(r0));
          const uint64_t b1 = std::rotl(src[1][t], static_cast<int>(r1));
          const uint64_t b2 = std::rotl(src[2][t], static_cast<int>(r2));
          // The round sets the new lane to b0 ^ (~b1 & b2), and ~b1 & b2 equals b2 ^ (b1 & b2).
          // The AND is therefore the only quadratic term and the rest is linear. The round
          // constant enters lane (0, 0) alone.
          lo[t] = nx[t] ^ b0 ^ b2 ^ (X == 0 && Y == 0 ? rc[t] : 0);
          qo[t] = b1 & b2;
        }
      }
  }
  for (unsigned lane = 0; lane < 25; ++lane) {
    const unsigned x = lane % 5, y = lane / 5, base = 320 * x + 64 * y;
    // Copied because the transpose works in place; the copy also moves the lane from x + 5 y order
    // to the 320 x + 64 y order of the planes.
    std::copy(at + 64 * lane, at + 64 * lane + 64, planes + base);
    detail::transpose_bits_64(planes + base);
    if (!wide_rows) {
      std::copy(a + 65 * lane + 1, a + 65 * lane + 65, next + base);
      detail::transpose_bits_64(next + base);
    }
  }
  // From here rc[z] is a mask over the rows, no longer the constant of row z.
  if (!wide_rows) detail::transpose_bits_64(rc);
  // 8. The theta-applied bit planes extended onto coset 1, in split form.
  // The extension is linear in the 64 row bits, so each plane's values are
  // the sum of eight table rows, one per byte of rows: row (g, s) holds the
  // extension of the rows 8 g + i for the set bits i of s.
  {
    const uint8_t* table = sc->plane_table.data();
    uint8_t* ext = reinterpret_cast<uint8_t*>(sc->plane_ext.data() + slot * 1600 * kBlock);
    for (unsigned bit = 0; bit < 1600; ++bit) {
      const uint64_t w = planes[bit];
      __m128i r0 = _mm_setzero_si128(), r1 = r0, r2 = r0, r3 = r0;
      for (unsigned g = 0; g < 8; ++g) {
        // A plane 0x0102 takes the row for value 2 at g = 0, which is row 1, and for value 1 at g
        // = 1, which is row 8. The other six bytes reach all-zero table rows.
        const auto* t = reinterpret_cast<const __m128i*>(table + ((g << 8) | ((w >> (8 * g)) & 255)) * kBlock);
        r0 = _mm_xor_si128(r0, _mm_loadu_si128(t));
        r1 = _mm_xor_si128(r1, _mm_loadu_si128(t + 1));
        r2 = _mm_xor_si128(r2, _mm_loadu_si128(t + 2));
        r3 = _mm_xor_si128(r3, _mm_loadu_si128(t + 3));
      }
      auto* o = reinterpret_cast<__m128i*>(ext + static_cast<size_t>(bit) * kBlock);
      _mm_storeu_si128(o, r0);
      _mm_storeu_si128(o + 1, r1);
      _mm_storeu_si128(o + 2, r2);
      _mm_storeu_si128(o + 3, r3);
    }
  }

  // 6. Row sums of the linear and the quadratic parts: each constraint's
  // two row masks, then its coefficient added into the rows they select.
  std::fill(sc->row_lin.begin(), sc->row_lin.end(), B256::zero());
  std::fill(sc->row_quad.begin(), sc->row_quad.end(), B256::zero());
  {
    auto* lin = reinterpret_cast<uint8_t*>(sc->row_lin.data());
    auto* quad = reinterpret_cast<uint8_t*>(sc->row_quad.data());
    if (wide_rows) {
      detail::keccak_row_sums_avx2(sc->row_work.data(), sc->row_work.data() + detail::kKeccakSkipRoots,
                                   sc->row_tables->data(), lin, quad);
    } else {
      uint64_t* masks = sc->row_masks.data();  // linear part at 2 j, quadratic at 2 j + 1
      for (unsigned X = 0; X < 5; ++X)
        for (unsigned Y = 0; Y < 5; ++Y) {
          const KeccakRootInputs in = keccak_root_inputs(X, Y);
          for (unsigned z = 0; z < 64; ++z) {
            const unsigned j = 320 * X + 64 * Y + z;
            // The same split into linear and quadratic part as in the wide form, but with one word
            // per constraint covering 64 rows instead of one word per row covering 64 constraints.
            const uint64_t b0 = planes[in.at(0, z)], b1 = planes[in.at(1, z)], b2 = planes[in.at(2, z)];
            uint64_t l = next[j] ^ b0 ^ b2;
            if (X == 0 && Y == 0) l ^= rc[z];
            masks[2 * j] = l;
            masks[2 * j + 1] = b1 & b2;
          }
        }
      detail::keccak_row_sums(masks, reinterpret_cast<const uint8_t*>(sc->coef_poly.data()), lin, quad);
    }
  }
  // 7.
  for (unsigned t = 0; t < kBlock; ++t) {
    lin[t] = sc->row_lin[t];
    // Fills only the first half of the slot's quadratic values, those on the rows. The second
    // half, on coset 1, is written by keccak_block_finish.
    quad[t] = sc->row_quad[t];
    sel[t] = (s_mask >> t) & 1 ? B256::one() : B256::zero();
  }
  return {};
}

// Steps 10 to 14 of slot `slot`, its quadratic sums on coset 1 in.
Status keccak_block_finish(KeccakSkipScratch* sc, uint64_t slot, std::span<B256> out) {
  // A product of two extensions from 64 rows needs 128 values to be determined, hence the double
  // length of quad; the linear part and the selector need only 64.
  const std::span<B256> lin(sc->lin.data() + slot * kBlock, kBlock);
  const std::span<B256> quad(sc->quad.data() + slot * 2 * kBlock, 2 * kBlock);
  const std::span<B256> sel(sc->sel.data() + slot * kBlock, kBlock);
  // 10. Lift: sum_i embed(acc[p][i]) T_(8 i) is the value whose tower form
  // has byte i = the tower form of acc[p][i]; the map is linear, a table
  // entry a nibble.
  {
    const B256* lift = detail::keccak_lift_table();
    for (unsigned p = 0; p < kBlock; ++p) {
      const uint8_t* c = sc->acc.data() + slot * 32 * kBlock + 32 * p;
      B256 v = B256::zero();
      // A byte 0xa3 adds entry 3 of row 2 i and entry 10 of row 2 i + 1.
      for (unsigned i = 0; i < 32; ++i) v += lift[16 * (2 * i) + (c[i] & 15)] + lift[16 * (2 * i + 1) + (c[i] >> 4)];
      quad[kBlock + p] = v;
    }
  }
  // 11-13.
  std::copy(quad.begin() + kBlock, quad.begin() + 2 * kBlock, sc->quad_c1.begin());
  if (Status st = inline_skip_extend(sc->ntt_small, sc->shifts, lin, sc->ext_coef, sc->ext_work, sc->lin_ext);
      !st.ok())
    return st;
  if (Status st = inline_skip_extend(sc->ntt_small, sc->shifts, sel, sc->ext_coef, sc->ext_work, sc->sel_ext);
      !st.ok())
    return st;
  // The inverse turns the values on the rows and coset 1 into coefficients; the forward transform
  // at the second shift leaves cosets 2 and 3 in quad.
  if (!sc->ntt_large.inverse_sequential(quad, B256::zero()).ok() ||
      !sc->ntt_large.forward_sequential(quad, sc->shifts[1]).ok())
    return ProverError::protocol("skip", "ss06");
  // 14.
  const size_t m = std::min<size_t>(kExtension, out.size());
  for (size_t t = 0; t < m; ++t) {
    // Entries 0 to 63 come from the saved coset 1, later ones from the transformed array: t = 70
    // is point 134 and reads quad[6].
    const B256& q = t < kBlock ? sc->quad_c1[t] : quad[t - kBlock];
    out[t] += sc->sel_ext[t] * (q + sc->lin_ext[t]);
  }
  return {};
}

}  // namespace

// Works in three phases: the rows of each block, the coset products of the active ones, then the
// finish that adds to out. An error in the first phase leaves out untouched, while one in the last
// can come after earlier blocks were added.
Status KeccakKernel::evaluate_blocks(std::span<const PolyVariant> sources, uint64_t first, uint64_t count,
                                     SkipScratch& scratch, std::span<B256> out, uint64_t stride) const {
  KeccakSkipScratch* sc = keccak_scratch(*this, scratch);
  if (sc == nullptr) return ProverError::invariant("kk05");
  if (count == 0) return {};
  if (count > detail::kKeccakSkipBatch) internal_fault("keccak skip kernel: a batch larger than its scratch");
  // Dividing avoids an overflow of count times stride. Four blocks with stride 192 need 768
  // entries; 767 / 192 is 3, so that size faults.
  if (count > 1 && (stride == 0 || count > out.size() / stride))
    internal_fault("keccak skip kernel: the stacked outputs are too short");
  std::array<bool, detail::kKeccakSkipBatch> active{};
  for (uint64_t b = 0; b < count; ++b)
    if (Status st = keccak_block_rows(*this, sources, first + b, sc, b, active[b]); !st.ok()) return st;
  // 9. The quadratic part on coset 1, in B8, coordinate by coordinate of the
  // coefficients' tower form: acc[p][i] = sum_j e1 e2 coef_b8[j][i]; the
  // AVX2 form takes the batch's active blocks together.
  std::array<const uint8_t*, detail::kKeccakSkipBatch> ext{};
  std::array<uint8_t*, detail::kKeccakSkipBatch> acc{};
  unsigned n = 0;
  for (uint64_t b = 0; b < count; ++b) {
    if (!active[b]) continue;
    // The active blocks are packed to the front: if blocks 0 and 2 are active, they become entries
    // 0 and 1. Their data stays in the slots numbered by b.
    ext[n] = reinterpret_cast<const uint8_t*>(sc->plane_ext.data() + b * 1600 * kBlock);
    acc[n] = sc->acc.data() + b * 32 * kBlock;
    // The coset kernels add to this array, so the sums of an earlier batch have to be cleared.
    std::fill(acc[n], acc[n] + 32 * kBlock, 0);
    ++n;
  }
  if (n == 0) return {};
  if (kernel_level() >= KernelLevel::Avx2 && cpu_features().has_avx2_kernels() && sc->quad_tables != nullptr &&
      sc->quad_tables->size() >= detail::kKeccakQuadTableBytes &&
      sc->quad_work.size() >= detail::keccak_quad_work_bytes(n)) {
    detail::keccak_quad_coset_avx2_blocks(ext.data(), n, sc->quad_inputs.data(), sc->quad_tables->data(),
                                          sc->quad_work.data(), acc.data());
  } else {
    for (unsigned i = 0; i < n; ++i)
      detail::keccak_quad_coset(ext[i], sc->quad_inputs.data(), sc->coef_b8.data(), sc->b8_products, acc[i]);
  }
  for (uint64_t b = 0; b < count; ++b) {
    if (!active[b]) continue;
    // Block b adds to its own stretch of stride entries, and an inactive block leaves its stretch
    // unchanged. A single block gets the whole output, whatever the stride.
    if (Status st = keccak_block_finish(sc, b, count == 1 ? out : out.subspan(b * stride, stride)); !st.ok())
      return st;
  }
  return {};
}

}  // namespace morvat
