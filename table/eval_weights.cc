/*
 * Builds weight vectors and adds slot-weighted sums of stream rows into a caller's target. The
 * weight side expands point values into eq tables, turns a type's 256 bit weights into
 * byte-indexed lookup tables, and maps or shifts whole vectors with them. The row side depends on
 * the lane field: B32 lanes go through tables of precomputed products, B64 lanes are multiplied by
 * split weights, summed unreduced, reduced once and lifted, and other lanes take two B128 products
 * per entry. Tables from slot_product_tables must be built from the same entries, in the same
 * order, that are later passed with them, since they are found by entry position. Row functions
 * add to the target, so the caller sets its starting value.
 */
#include "table/eval_weights.h"

#include <smmintrin.h>
#include <wmmintrin.h>

#include <algorithm>
#include <cstring>

#include "field/b256_dot.h"
#include "field/dispatch.h"
#include "field/mul_batch.h"
#include "field/subfield_embedding.h"
#include "field/tower_basis.h"
#include "field/tower_mul.h"
#include "platform/internal_fault.h"
#include "platform/parallel.h"
#include "platform/parallel_zeroed.h"
#include "platform/secure_wipe.h"
#include "table/internal/eval_weights_kernels.h"

namespace morvat {
namespace {

// Bounds n in row_chunk and tabled_chunk_b32, whose stack buffers have this length. Three B128
// buffers of 1024 cells take 48 KiB of a worker's stack, so raising it raises stack use too.
constexpr uint64_t kRowChunk = 1024;
constexpr size_t kParallelMap = 16384;
// Below this length a vector is combined as one chunk on one task; from it on, in chunks of
// kCombineChunk entries.
constexpr size_t kOneCombineChunk = 131072;
constexpr size_t kCombineChunk = 16384;
constexpr size_t kEntryPiece = 64;

// d and log2 w of a type: the mixing coordinates its weights use and its
// bit width.
unsigned mix_coordinates(ColumnType t) {
  // In every case d + log2 w = 8, so the 2^d eq values times the w bit positions fill exactly 256
  // entries: B32 has d = 3 and w = 32, and 8 * 32 = 256.
  switch (t) {
    case ColumnType::Bit:
      return 8;
    case ColumnType::B8:
      return 5;
    case ColumnType::B16:
      return 4;
    case ColumnType::B32:
      return 3;
    case ColumnType::B64:
      return 2;
    case ColumnType::B128:
      return 1;
  }
  return 0;
}
// Bit is singled out because its width of 1 is not a whole number of bytes. The other widths are
// powers of two, so the trailing zero count is the logarithm: 4 bytes give 32 and thus 5.
unsigned log_width(ColumnType t) { return t == ColumnType::Bit ? 0 : static_cast<unsigned>(__builtin_ctzll(8 * cell_bytes(t))); }

B256 tower_unit(unsigned m) { return B256::from_b128(detail::unit_b128(m)); }

}  // namespace

// The inner index runs fastest. An empty inner span ends the sequence at once, which also keeps
// inner_[0] from being read; after the last product, further calls keep returning nullopt.
std::optional<B256> ScaledWeights::next() {
  if (inner_.empty() || x_ >= outer_.size()) return std::nullopt;
  const B256 v = inner_[y_] * outer_[x_];
  if (++y_ == inner_.size()) {
    y_ = 0;
    ++x_;
  }
  return v;
}

std::vector<B256> ScaledWeights::collect(std::span<const B256> outer, std::span<const B256> inner) {
  std::vector<B256> out;
  par::resize_zeroed(out, outer.size() * inner.size());
  if (out.empty()) return out;
  const size_t s = inner.size();
  // A task takes as many outer values as give about 1024 products, and at least one: 4 for an
  // inner length of 256, 1 for 4096. The empty case has returned before this, so s is not zero in
  // the division.
  par::for_each_chunk(outer.size(), std::max<size_t>(1, kRowChunk / s), [&](size_t lo, size_t hi) {
    for (size_t x = lo; x < hi; ++x) scale_b256_batch(inner.data(), outer[x], out.data() + x * s, s);
  });
  return out;
}

std::vector<B256> bit_weight_table(ColumnType type, std::span<const B256> point) {
  const unsigned d = mix_coordinates(type);
  if (point.size() < d) internal_fault("bit_weight_table: a point shorter than the type's mixing coordinates");
  // Each round doubles the table, with coordinate c deciding bit c of the index. For d = 2 and
  // point (p, q) it goes from {1} to {1 + p, p} and then to {(1 + p)(1 + q), p(1 + q), (1 + p)q,
  // pq}.
  std::vector<B256> eq{B256::one()};
  for (unsigned c = 0; c < d; ++c) {
    const size_t half = eq.size();
    eq.resize(2 * half);
    const B256 one_plus = point[c] + B256::one();
    for (size_t j = 0; j < half; ++j) {
      // The upper entry is written first because it needs eq[j] before the next line overwrites
      // it.
      eq[half + j] = b256_tower_mul(eq[j], point[c]);
      eq[j] = b256_tower_mul(eq[j], one_plus);
    }
  }
  const unsigned lw = log_width(type);
  const unsigned w = 1u << lw;
  std::vector<B256> out(256);
  // The high bits of i choose the eq value and the low bits the position inside the element. For
  // B32, i = 70 takes eq[2] times the unit of bit 6.
  for (unsigned i = 0; i < 256; ++i) {
    // e_m (m < w <= 128) lies in the low half.
    out[i] = b256_tower_mul(eq[i >> lw], tower_unit(i % w));
  }
  return out;
}

std::vector<B256> tower_basis_images() {
  std::vector<B256> out(128);
  for (unsigned i = 0; i < 128; ++i) out[i] = B256::from_b128(TOWER_TO_POLY[i]);
  return out;
}

Result<TypeWeightMap> TypeWeightMap::build(ColumnType type, std::span<const B256> mixing) {
  std::vector<B256> bwt = bit_weight_table(type, mixing);
  // The products were formed in tower arithmetic, so they are converted only now, after the last
  // multiplication; the map's results are therefore in polynomial form.
  for (B256& v : bwt) v = tower_to_poly(v);
  Result<std::vector<B256>> images = linearized_basis_images(B256::zero(), bwt, 0, 256);
  if (!images.ok()) return ProverError::protocol("evaluator", "ev04");
  return TypeWeightMap{build_byte_sliced_table(*images, 256)};
}

// The map is linear over bits, so a row's image is the XOR of one entry for each of its 32 bytes.
// A table of another shape takes the general apply, and the wide kernel is used when the processor
// level allows it. The loads and stores below need 16-byte alignment of the tables and of out.
void TypeWeightMap::apply_rows(const B256* in, B256* out, size_t n) const {
  const auto& t = table.tables;
  if (t.size() != 32) {
    for (size_t i = 0; i < n; ++i) out[i] = apply(in[i]);
    return;
  }
  if (kernel_level() >= KernelLevel::Avx2) {
    detail::apply_rows_avx2(table, in, out, n);
    return;
  }
  // Two rows at a time, so that their 64 table reads overlap.
  auto row = [&](const uint8_t* b, __m128i& lo, __m128i& hi) {
    lo = _mm_setzero_si128();
    hi = _mm_setzero_si128();
    for (size_t p = 0; p < 32; ++p) {
      const __m128i* e = reinterpret_cast<const __m128i*>(&t[p][b[p]]);
      lo = _mm_xor_si128(lo, _mm_load_si128(e));
      hi = _mm_xor_si128(hi, _mm_load_si128(e + 1));
    }
  };
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    alignas(32) uint8_t b[64];
    // Both rows are copied before either result is stored, which is what lets out be the same
    // array as in.
    std::memcpy(b, in + i, 64);
    __m128i l0, h0, l1, h1;
    row(b, l0, h0);
    row(b + 32, l1, h1);
    __m128i* o = reinterpret_cast<__m128i*>(out + i);
    _mm_store_si128(o, l0);
    _mm_store_si128(o + 1, h0);
    _mm_store_si128(o + 2, l1);
    _mm_store_si128(o + 3, h1);
  }
  if (i < n) out[i] = apply(in[i]);
}

std::vector<B256> TypeWeightMap::apply_all(std::span<const B256> weights) const {
  std::vector<B256> out;
  par::resize_zeroed(out, weights.size());
  if (weights.size() < kParallelMap) {
    for (size_t i = 0; i < weights.size(); ++i) out[i] = apply(weights[i]);
    return out;
  }
  par::for_each_chunk(weights.size(), 1024, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) out[i] = apply(weights[i]);
  });
  return out;
}

// The shift is cyclic: {v0, v1, v2} becomes {v0 + b v2, v1 + b v0, v2 + b v1}, and a single entry
// becomes v0 + b v0. Every right-hand side uses old values, which fixes the order of the steps
// below.
void combine_next_row_weights(std::vector<B256>& v, const B256& b) {
  const size_t n = v.size();
  if (n == 0) return;
  const size_t e = n < kOneCombineChunk ? n : kCombineChunk;
  const size_t chunks = (n + e - 1) / e;
  // Each chunk's first entry reads the last entry of the chunk before, saved
  // before anything changes.
  std::vector<B256> prev(chunks);
  // Adding n - 1 before the modulus makes chunk 0 wrap to the last entry, while chunk 1 of size
  // 16384 reads entry 16383.
  for (size_t c = 0; c < chunks; ++c) prev[c] = v[(c * e + n - 1) % n];
  par::for_each_index(chunks, [&](size_t c) {
    const size_t first = c * e, last = std::min(n, first + e) - 1;
    // Running downwards keeps v[j - 1] unchanged until it has been used. The first entry comes
    // last, as its old value feeds the one after it, and it reads the saved neighbour because
    // another task may already have changed that chunk's end.
    for (size_t j = last; j > first; --j) v[j] += b * v[j - 1];
    v[first] += b * prev[c];
  });
}

void push_type_weights(std::vector<KeyedWeights>& list, std::span<const EvalKey> keys, ColumnType t,
                       std::vector<B256> v, const B256& b) {
  const bool plain = std::find(keys.begin(), keys.end(), EvalKey{0, t}) != keys.end();
  const bool next = std::find(keys.begin(), keys.end(), EvalKey{1, t}) != keys.end();
  if (plain && next) {
    // The combination works in place, so when both keys are asked for it needs its own copy. With
    // one key v itself is moved into the list, and with neither nothing is appended. The next-row
    // vector goes in before the plain one.
    std::vector<B256> combined = par::copy_values<std::vector<B256>>(std::span<const B256>(v));
    combine_next_row_weights(combined, b);
    list.push_back({{1, t}, std::move(combined)});
    list.push_back({{0, t}, std::move(v)});
  } else if (plain) {
    list.push_back({{0, t}, std::move(v)});
  } else if (next) {
    combine_next_row_weights(v, b);
    list.push_back({{1, t}, std::move(v)});
  }
}

namespace {

// target[r0 + c] += sum over the entries of cell(s, r0 + c) w_s, c < n <= 1024.
Status row_chunk(const MaskStream& stream, std::span<const SlotEntry> entries, uint64_t r0, size_t n,
                 B256* target) {
  // A lifted cell is a B128, so it multiplies the two halves of a weight separately and the halves
  // are joined only at the end. The caller keeps n at 1024 or less.
  alignas(64) B128 cells[kRowChunk];
  alignas(64) B128 lo[kRowChunk], hi[kRowChunk];
  std::fill_n(lo, n, B128{});
  std::fill_n(hi, n, B128{});
  Status status;
  for (const SlotEntry& e : entries) {
    status = stream.read_unit_rows_b128(e.slot, r0, {cells, n});
    if (!status.ok()) break;
    for (size_t c = 0; c < n; ++c) {
      lo[c] += cells[c] * e.lo;
      hi[c] += cells[c] * e.hi;
    }
  }
  // The target changes only if every entry was read, so a failed chunk leaves its rows as they
  // were. The wipes below run on both outcomes because the loop breaks instead of returning.
  if (status.ok())
    for (size_t c = 0; c < n; ++c) target[c] += B256{lo[c], hi[c]};
  secure_wipe(cells, sizeof cells);
  secure_wipe(lo, n * sizeof(B128));
  secure_wipe(hi, n * sizeof(B128));
  return status;
}

}  // namespace

namespace {

bool bit_of(const B128& v, unsigned i) { return ((i < 64 ? v.lo >> i : v.hi >> (i - 64)) & 1) != 0; }
void flip(B128& v, unsigned i) {
  if (i < 64)
    v.lo ^= uint64_t{1} << i;
  else
    v.hi ^= uint64_t{1} << (i - 64);
}

// B128 over the lifted B64 field has the basis (1, x): w = e(u0) + x e(u1)
// for one pair of B64 values. Row i of the inverse of the matrix whose
// columns are e(x^j) and x e(x^j), j < 64, gives bit i of (u0, u1).
struct SubfieldSplit {
  // Rows 0 to 63 give the bits of u0 and rows 64 to 127 those of u1; an output bit is the parity
  // of its row ANDed with w.
  std::array<B128, 128> rows;
};

// The static local is computed once, on first use, and concurrent first callers wait for it. The
// matrix is fixed, so the result does not depend on any input.
const SubfieldSplit& subfield_split() {
  static const SubfieldSplit split = [] {
    // Gauss-Jordan on the rows of [M | I], row i of M holding bit i of every
    // column.
    std::array<B128, 128> m{}, inv{};
    const B128 x{2, 0};
    for (unsigned j = 0; j < 128; ++j) {
      const B128 col = j < 64 ? B64_EMBEDDING[j] : B64_EMBEDDING[j - 64] * x;
      for (unsigned i = 0; i < 128; ++i)
        if (bit_of(col, i)) flip(m[i], j);
    }
    for (unsigned i = 0; i < 128; ++i) flip(inv[i], i);
    for (unsigned c = 0; c < 128; ++c) {
      // The search starts at row c because the rows above already hold the pivots of earlier
      // columns. Finding none would mean the 128 columns are dependent, so that no split exists.
      unsigned p = c;
      while (p < 128 && !bit_of(m[p], c)) ++p;
      if (p == 128) internal_fault("subfield split: x lies in the lifted B64 field");
      std::swap(m[p], m[c]);
      std::swap(inv[p], inv[c]);
      for (unsigned i = 0; i < 128; ++i)
        if (i != c && bit_of(m[i], c)) {
          // Both matrices get the same row operation. Pivots over GF(2) are 1 and need no scaling,
          // and clearing the column above as well as below the pivot leaves the identity in m and
          // the inverse in inv.
          m[i] += m[c];
          inv[i] += inv[c];
        }
    }
    return SubfieldSplit{inv};
  }();
  return split;
}

// (u0, u1) with w = e(u0) + x e(u1), F2-linear in w: one table of 256
// pairs a byte of w.
struct SplitTables {
  std::array<std::array<std::array<uint64_t, 2>, 256>, 16> tables;
};

const SplitTables& split_tables() {
  static const SplitTables tables = [] {
    const SubfieldSplit& s = subfield_split();
    // The split of the element with only bit i set: bit r of (u0, u1) is bit
    // i of row r.
    std::array<std::array<uint64_t, 2>, 128> unit{};
    // This transposes the inverse: rows give one output bit for all inputs, whereas the byte
    // tables need all output bits for one input bit.
    for (unsigned i = 0; i < 128; ++i)
      for (unsigned r = 0; r < 128; ++r)
        if (bit_of(s.rows[r], i)) unit[i][r / 64] |= uint64_t{1} << (r % 64);
    SplitTables t{};
    for (unsigned p = 0; p < 16; ++p)
      for (unsigned v = 0; v < 256; ++v)
        for (unsigned j = 0; j < 8; ++j)
          if ((v >> j) & 1) {
            // An entry is the XOR of the splits of its set bits: v = 5 at byte p combines bits 8p
            // and 8p + 2. The full set of tables takes 64 KiB.
            t.tables[p][v][0] ^= unit[8 * p + j][0];
            t.tables[p][v][1] ^= unit[8 * p + j][1];
          }
    return t;
  }();
  return tables;
}

std::array<uint64_t, 2> split_b128(const B128& w) {
  const SplitTables& t = split_tables();
  std::array<uint64_t, 2> u{};
  for (unsigned p = 0; p < 16; ++p) {
    // Bytes 0 to 7 come from the low word and 8 to 15 from the high word, so p = 9 reads byte 1 of
    // w.hi.
    const auto& e = t.tables[p][((p < 8 ? w.lo : w.hi) >> (8 * (p % 8))) & 0xff];
    u[0] ^= e[0];
    u[1] ^= e[1];
  }
  return u;
}

// e(S0) + x e(S1) of a pair of B64 values, F2-linear in their 128 bits: one
// table of 256 B128 a byte (the bytes of S0, then those of S1).
struct PairLift {
  alignas(64) std::array<std::array<B128, 256>, 16> tables;
};

// Undoes split_b128: lifting the pair it returns gives w back. It is also built once, on first
// use.
const PairLift& pair_lift() {
  static const PairLift lift = [] {
    PairLift l{};
    const B128 x{2, 0};
    for (unsigned p = 0; p < 16; ++p)
      for (unsigned v = 0; v < 256; ++v) {
        B128 acc;
        for (unsigned j = 0; j < 8; ++j)
          if ((v >> j) & 1) {
            // Tables 0 to 7 serve S0 and 8 to 15 serve S1, whose lift carries the extra factor x.
            // For p = 10 and j = 3 the bit is 19 of S1, giving B64_EMBEDDING[19] * x.
            const B128 e = B64_EMBEDDING[(8 * (p % 8) + j)];
            acc += p < 8 ? e : e * x;
          }
        l.tables[p][v] = acc;
      }
    return l;
  }();
  return lift;
}

// A 128-bit carry-less product reduced modulo B64's polynomial x^64 + x^4 +
// x^3 + x + 1.
inline uint64_t reduce_b64(__m128i p) {
  const __m128i low = _mm_cvtsi64_si128(0x1b);
  // Since x^64 equals x^4 + x^3 + x + 1, the high word is folded down by multiplying it with 0x1b.
  // That product can reach degree 67, so the few bits again above 63 are folded a second time;
  // this one stays below 64. For p = x^64 the first fold gives 0x1b and the second 0.
  const __m128i f = _mm_clmulepi64_si128(p, low, 0x01);
  const __m128i g = _mm_clmulepi64_si128(f, low, 0x01);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_xor_si128(_mm_xor_si128(p, f), g)));
}

// target[c] += the lift of row c's reduced sums (S0, S1 of the low half, S0,
// S1 of the high half), c < m: the bytes read where they lie.
void lift_rows(const PairLift& lift, const uint64_t* sums, size_t m, B256* target) {
  // A row is 32 bytes, 16 for each half of the result, and within each 16 the byte position is
  // also the table number. This relies on the little-endian layout of the words.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(sums);
  for (size_t c = 0; c < m; ++c) {
    const uint8_t* b = bytes + 32 * c;
    __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
    for (unsigned p = 0; p < 16; ++p) {
      lo = _mm_xor_si128(lo, _mm_load_si128(reinterpret_cast<const __m128i*>(&lift.tables[p][b[p]])));
      hi = _mm_xor_si128(hi, _mm_load_si128(reinterpret_cast<const __m128i*>(&lift.tables[p][b[16 + p]])));
    }
    __m128i* t = reinterpret_cast<__m128i*>(target + c);
    _mm_store_si128(t, _mm_xor_si128(_mm_load_si128(t), lo));
    _mm_store_si128(t + 1, _mm_xor_si128(_mm_load_si128(t + 1), hi));
  }
}

}  // namespace

namespace detail {

std::array<uint64_t, 4> split_over_b64(const B256& w) {
  const auto lo = split_b128(w.c0), hi = split_b128(w.c1);
  // This order, u0 then u1 for the low half and then the same for the high half, is what the
  // multiplying kernels load as two 128-bit pairs.
  return {lo[0], lo[1], hi[0], hi[1]};
}


// Each weight covers 2^h consecutive lanes, and a lane's offset in that run picks its group of
// four accumulators, so acc holds 4 * 2^h values. With h = 2, lane 6 uses u[1] and adds to acc[8]
// through acc[11].
void b64_weighted_pclmul(const uint64_t* lanes, size_t n, const std::array<uint64_t, 4>* u, unsigned h, B128* acc) {
  __m128i* a = reinterpret_cast<__m128i*>(acc);
  const size_t mask = (size_t{1} << h) - 1;
  for (size_t c = 0; c < n; ++c) {
    const std::array<uint64_t, 4>& w = u[c >> h];
    const __m128i u01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w.data()));
    const __m128i u23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w.data() + 2));
    const __m128i v = _mm_cvtsi64_si128(static_cast<long long>(lanes[c]));
    __m128i* t = a + 4 * (c & mask);
    // The four accumulators hold lane times u0 of the low half, u0 of the high half, u1 of the low
    // half and u1 of the high half. Products are XORed without reduction, which cannot overflow
    // however many are added.
    t[0] = _mm_xor_si128(t[0], _mm_clmulepi64_si128(v, u01, 0x00));
    t[1] = _mm_xor_si128(t[1], _mm_clmulepi64_si128(v, u23, 0x00));
    t[2] = _mm_xor_si128(t[2], _mm_clmulepi64_si128(v, u01, 0x10));
    t[3] = _mm_xor_si128(t[3], _mm_clmulepi64_si128(v, u23, 0x10));
  }
}

void b64_reduce_pclmul(const B128* acc, size_t m, uint64_t* sums) {
  const __m128i* a = reinterpret_cast<const __m128i*>(acc);
  for (size_t c = 0; c < m; ++c) {
    sums[4 * c] = reduce_b64(a[4 * c]);
    // The middle two change places here: accumulators are grouped by u0 and u1, while lift_rows
    // expects both sums of the low half before those of the high half.
    sums[4 * c + 1] = reduce_b64(a[4 * c + 2]);
    sums[4 * c + 2] = reduce_b64(a[4 * c + 1]);
    sums[4 * c + 3] = reduce_b64(a[4 * c + 3]);
  }
}

// Finishes one group of four accumulators as a field element. lift_rows adds to its target, so
// this depends on a default B256 being zero.
B256 lift_b64_sums(const B128* acc) {
  alignas(32) uint64_t sums[4];
  b64_reduce_pclmul(acc, 1, sums);
  B256 out;
  lift_rows(pair_lift(), sums, 1, &out);
  secure_wipe(sums, sizeof sums);
  return out;
}

// One weight for all m lanes, with a separate group of four accumulators for each row, in the same
// layout as b64_weighted_pclmul. Calling it again with another entry's weight adds that entry to
// the same rows.
void b64_accumulate_pclmul(const uint64_t* lanes, size_t m, const std::array<uint64_t, 4>& u, B128* acc) {
  // _mm_set_epi64x takes the high word first, so u[0] lands in the low word that selector 0x00
  // reads.
  const __m128i u01 = _mm_set_epi64x(static_cast<long long>(u[1]), static_cast<long long>(u[0]));
  const __m128i u23 = _mm_set_epi64x(static_cast<long long>(u[3]), static_cast<long long>(u[2]));
  __m128i* a = reinterpret_cast<__m128i*>(acc);
  for (size_t c = 0; c < m; ++c) {
    const __m128i v = _mm_cvtsi64_si128(static_cast<long long>(lanes[c]));
    a[4 * c] = _mm_xor_si128(a[4 * c], _mm_clmulepi64_si128(v, u01, 0x00));
    a[4 * c + 1] = _mm_xor_si128(a[4 * c + 1], _mm_clmulepi64_si128(v, u23, 0x00));
    a[4 * c + 2] = _mm_xor_si128(a[4 * c + 2], _mm_clmulepi64_si128(v, u01, 0x10));
    a[4 * c + 3] = _mm_xor_si128(a[4 * c + 3], _mm_clmulepi64_si128(v, u23, 0x10));
  }
}

}  // namespace detail

SlotProductTables slot_product_tables(const MaskStream& stream, std::span<const SlotEntry> entries) {
  SlotProductTables out;
  if (stream.field() == kFieldB64) {
    out.lane_bytes = 8;
    for (const SlotEntry& e : entries) out.halves.push_back(detail::split_over_b64(B256{e.lo, e.hi}));
    return out;
  }
  // Other fields get an empty result with lane_bytes 0, which sends add_unit_rows_tabled to the
  // plain products.
  if (stream.field() != kFieldB32) return out;
  out.lane_bytes = 4;
  out.tables.resize(entries.size() * out.lane_bytes);
  for (size_t e = 0; e < entries.size(); ++e)
    for (size_t p = 0; p < out.lane_bytes; ++p) {
      // The weight times the lifted lane with only bit 8p + j set, j < 8.
      B256 images[8];
      for (unsigned j = 0; j < 8; ++j) {
        // The lift is linear over bits, so eight images determine all 256 products of a byte. For
        // p = 2 and j = 3 the lane has only bit 19 set.
        const B128 cell = embed_b32_cell(uint32_t{1} << (8 * p + j));
        images[j] = B256{cell * entries[e].lo, cell * entries[e].hi};
      }
      subset_sums8_b256(images, out.tables[e * out.lane_bytes + p].data());
    }
  return out;
}

bool takes_b64_sums(const UnitRows& unit) {
  // The size comparison guarantees that halves[e] exists for every entry the summing loop visits.
  return unit.stream != nullptr && unit.tables != nullptr && unit.stream->field() == kFieldB64 &&
         unit.tables->halves.size() == unit.entries.size();
}

Status add_unit_rows_b64(std::span<const UnitRows> units, uint64_t r0, std::span<B256> target) {
  // All units are checked before any row is added, so a mismatch cannot leave the target half
  // updated.
  for (const UnitRows& unit : units)
    if (!takes_b64_sums(unit)) internal_fault("add_unit_rows_b64: a unit without B64 halves");
  const KernelLevel level = kernel_level();
  if (level == KernelLevel::Portable) {
    // The portable twin: two B128 products an entry and row.
    for (const UnitRows& unit : units)
      if (Status s = add_unit_rows_at(*unit.stream, unit.entries, r0, target); !s.ok()) return s;
    return {};
  }
  const bool avx2 = level >= KernelLevel::Avx2;
  const auto accumulate = avx2 ? detail::b64_accumulate_avx2 : detail::b64_accumulate_pclmul;
  const auto reduce = avx2 ? detail::b64_reduce_avx2 : detail::b64_reduce_pclmul;
  constexpr size_t kBlock = 256;
  alignas(64) uint64_t lanes[kBlock];
  alignas(64) B128 acc[4 * kBlock];
  alignas(64) uint64_t sums[4 * kBlock];
  const PairLift& lift = pair_lift();
  Status status;
  for (size_t b0 = 0; b0 < target.size() && status.ok(); b0 += kBlock) {
    const size_t m = std::min(kBlock, target.size() - b0);
    // Accumulators are cleared for each block but not between units, so all units' products of a
    // row meet in the same four sums.
    std::fill_n(acc, 4 * m, B128{});
    for (const UnitRows& unit : units) {
      for (size_t e = 0; e < unit.entries.size() && status.ok(); ++e) {
        status = unit.stream->read_column_b64(unit.entries[e].slot, r0 + b0, {lanes, m});
        if (status.ok()) accumulate(lanes, m, unit.tables->halves[e], acc);
      }
      if (!status.ok()) break;
    }
    if (!status.ok()) break;
    // Reduction is linear, so reducing the finished sum equals summing reduced products. Its cost,
    // and that of the lift, stays the same however many entries there are. Blocks before a failed
    // read have already been added to the target.
    reduce(acc, m, sums);
    lift_rows(lift, sums, m, target.data() + b0);
  }
  // Errors leave the loops by break and by their conditions, so these wipes are reached on failure
  // too.
  secure_wipe(lanes, sizeof lanes);
  secure_wipe(acc, sizeof acc);
  secure_wipe(sums, sizeof sums);
  return status;
}

namespace {

Status tabled_chunk_b32(const MaskStream& stream, std::span<const SlotEntry> entries, const SlotProductTables& tables,
                        uint64_t r0, size_t n, B256* target) {
  alignas(64) uint32_t lanes[kRowChunk];
  constexpr size_t kBytes = sizeof(uint32_t);
  Status status;
  for (size_t e = 0; e < entries.size() && status.ok(); ++e) {
    // The target is updated entry by entry, so an error here leaves the sums of earlier entries in
    // it, unlike in row_chunk.
    status = stream.read_column_b32(entries[e].slot, r0, {lanes, n});
    if (!status.ok()) break;
    const std::array<B256, 256>* tab = tables.tables.data() + e * kBytes;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(lanes);
    for (size_t c = 0; c < n; ++c) {
      __m128i* t = reinterpret_cast<__m128i*>(target + c);
      __m128i lo = _mm_load_si128(t), hi = _mm_load_si128(t + 1);
      for (size_t p = 0; p < kBytes; ++p) {
        // Byte p of lane c selects the product of the weight with that byte's bits; XORing the
        // four gives weight times the whole lifted lane.
        const __m128i* v = reinterpret_cast<const __m128i*>(&tab[p][bytes[c * kBytes + p]]);
        lo = _mm_xor_si128(lo, _mm_load_si128(v));
        hi = _mm_xor_si128(hi, _mm_load_si128(v + 1));
      }
      _mm_store_si128(t, lo);
      _mm_store_si128(t + 1, hi);
    }
  }
  secure_wipe(lanes, sizeof lanes);
  return status;
}

}  // namespace

Status add_unit_rows_tabled(const MaskStream& stream, std::span<const SlotEntry> entries,
                            const SlotProductTables& tables, uint64_t r0, std::span<B256> target) {
  if (entries.empty()) return {};
  const UnitRows unit{&stream, entries, &tables};
  if (takes_b64_sums(unit)) return add_unit_rows_b64({&unit, 1}, r0, target);
  // Tables that do not fit the entries or the stream's field are ignored and the sum is taken by
  // plain products, so an empty SlotProductTables is a valid argument.
  if (tables.lane_bytes != 4 || tables.tables.size() != entries.size() * 4 || stream.field() != kFieldB32)
    return add_unit_rows_at(stream, entries, r0, target);
  for (uint64_t c = 0; c < target.size(); c += kRowChunk) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kRowChunk, target.size() - c));
    Status s = tabled_chunk_b32(stream, entries, tables, r0 + c, n, target.data() + c);
    if (!s.ok()) return s;
  }
  return {};
}

Status add_unit_rows_at(const MaskStream& stream, std::span<const SlotEntry> entries, uint64_t r0,
                        std::span<B256> target) {
  if (entries.empty()) return {};
  for (uint64_t c = 0; c < target.size(); c += kRowChunk) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kRowChunk, target.size() - c));
    // Chunks run in order and stop at the first error, with the chunks before it already added.
    if (Status s = row_chunk(stream, entries, r0 + c, n, target.data() + c); !s.ok()) return s;
  }
  return {};
}

Status add_unit_row_sums(const MaskStream& stream, std::span<const SlotEntry> entries, std::span<B256> target) {
  if (entries.empty()) return {};
  const uint64_t rows = target.size();
  const uint64_t chunks = (rows + kRowChunk - 1) / kRowChunk;
  // Row chunks write disjoint parts of the target and need no extra memory, so they are preferred
  // when there are enough to occupy the threads. With 4096 rows there are 4 full chunks: 4 threads
  // split by rows, 8 threads split by entries.
  if (rows / kRowChunk >= current_num_threads()) {
    return par::try_for_each_index(chunks, [&](size_t k) {
      const uint64_t r0 = k * kRowChunk;
      return row_chunk(stream, entries, r0, static_cast<size_t>(std::min(kRowChunk, rows - r0)), target.data() + r0);
    });
  }
  const size_t pieces = (entries.size() + kEntryPiece - 1) / kEntryPiece;
  // Every piece covers all rows, so each sums into its own vector to keep tasks from writing the
  // same target entry. 130 entries make pieces of 64, 64 and 2, at 32 bytes a row for each.
  std::vector<WipingVector<B256>> partial(pieces);
  Status status = par::try_for_each_index(pieces, [&](size_t p) -> Status {
    partial[p].assign(rows, B256::zero());
    const auto piece = entries.subspan(p * kEntryPiece, std::min(kEntryPiece, entries.size() - p * kEntryPiece));
    for (uint64_t r0 = 0; r0 < rows; r0 += kRowChunk) {
      Status s = row_chunk(stream, piece, r0, static_cast<size_t>(std::min(kRowChunk, rows - r0)),
                           partial[p].data() + r0);
      if (!s.ok()) return s;
    }
    return {};
  });
  // In this branch the target is still untouched when an error is returned, as the partial sums
  // are added only after all pieces succeed.
  if (!status.ok()) return status;
  for (const auto& v : partial)
    for (size_t x = 0; x < std::min<size_t>(v.size(), rows); ++x) target[x] += v[x];
  return {};
}

}  // namespace morvat
