/*
 * Evaluates a weighted sum of constraints on the coset points of one or more skip blocks and adds
 * it into B256 outputs. make_scratch sizes the buffers; evaluate_blocks checks those sizes, fills
 * lane columns from the sources, packs them W to an element and extends them with
 * skip_lane_driver. Constraints then read the extension buffer by offset, their values are
 * weighted once per lane coordinate into accumulators, and the coordinates are reassembled into
 * B256 at the end. The methods are const and keep their working state in the scratch, so calls
 * that run at the same time need separate ones.
 */
#include "skip/skip_column_kernel.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <smmintrin.h>

#include "field/lane_ntt_butterfly.h"
#include "field/mul_batch.h"
#include "field/small_lane_butterfly.h"
#include "field/split16_weights.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "skip/column_cells.h"
#include "skip/lane_driver.h"
#include "skip/skip_domain.h"

namespace morvat {
namespace {

ProverError sn02() { return ProverError::protocol("skip", "sn02"); }

// The division finds an overflow before the product is formed, and testing a first keeps it from
// dividing by zero.
uint64_t checked_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) internal_fault("skip column kernel: a buffer length past 64 bits");
  return a * b;
}

// Both words of cell i (the high word only for B128).
std::pair<uint64_t, uint64_t> cell_words(const ColumnSlice& column, uint64_t i) {
  if (column.type != ColumnType::B128) return {column_word_at(column, i), 0};
  uint64_t w[2];
  std::memcpy(w, static_cast<const uint8_t*>(column.data) + i * 16, 16);
  return {w[0], w[1]};
}

// Gives none for a cell past the column or a type wider than L; evaluate_blocks reports either as
// sn02.
template <class L>
std::optional<L> typed_cell(const ColumnSlice& column, uint64_t i) {
  if (i >= column.len) return std::nullopt;
  const auto [lo, hi] = cell_words(column, i);
  return cell_to_lane<L>(column.type, lo, hi);
}

template <class L>
std::optional<L> packed_bit(const ColumnSlice& column, uint32_t bit, uint64_t i) {
  if (!is_packed_type(column.type) || i >= column.len) return std::nullopt;
  // The bit number comes from the source's description and not from its data, so a bad one is an
  // internal fault while a missing row is only an absent value.
  if (bit >= packed_bits(column.type)) internal_fault("skip column kernel: packed bit at or past its width");
  return ((packed_cell_to_tower(column.type, column_word_at(column, i)) >> bit) & 1) ? L::one() : L{};
}

// Needs row < len. With len = 8, row 7 wraps to row 0.
uint64_t next_row(uint64_t row, uint64_t len) { return row + 1 == len ? 0 : row + 1; }

// Null when the scratch belongs to another lane field, which evaluate_blocks reports as sn01.
template <class L>
SkipKernelScratch<L>* own_scratch(SkipScratch& scratch) {
  return dynamic_cast<SkipKernelScratch<L>*>(&scratch);
}

template <class L>
void check_region(std::span<const L> buffer, uint64_t offset, uint64_t count, const char* what) {
  // Written as a subtraction because offset + count could wrap past 64 bits; the first test makes
  // sure that size - offset does not.
  if (offset > buffer.size() || count > buffer.size() - offset) internal_fault(what);
}

// Single-factor terms a constraint sums in one pass.
constexpr size_t kPlainTerms = 16;

// Lane-wise products out[t] = a[t] b[t] through the kernel table where the
// field has a batch kernel.
template <class L>
void lane_products(L* out, const L* a, const L* b, size_t n) {
  // From the third factor of a term on, evaluate_blocks passes the running product as both a and
  // out, so every branch has to allow out == a.
  if constexpr (std::is_same_v<L, B16>) {
    lane_mul(out, a, b, n);
  } else if constexpr (std::is_same_v<L, B128>) {
    mul_b128_batch(a, b, out, n);
  } else {
    for (size_t t = 0; t < n; ++t) out[t] = a[t] * b[t];
  }
}

// acc[t] += w a[t].
template <class L>
void lane_scale_add(L* acc, const L* a, size_t n, L w) {
  lane_mul_add(acc, acc, a, n, w);
}

// out[t] = sum over the offsets f of ext[f + t] (with `accumulate`, added
// into out[t]), t < n, 16 bytes at a time (n lane elements fill whole 16-byte
// words: n is a multiple of 2^k >= W).
template <class L>
void sum_regions(L* out, const L* ext, std::span<const uint64_t> offsets, uint64_t n, bool accumulate) {
  // With no offsets the result is zero, or the old content of out when accumulating.
  const uint64_t bytes = n * sizeof(L);
  if (bytes % 16 != 0) internal_fault("SkipColumnKernel: a sum over a partial word");
  uint8_t* o = reinterpret_cast<uint8_t*>(out);
  const uint8_t* e = reinterpret_cast<const uint8_t*>(ext);
  auto at = [&](uint64_t f, uint64_t b) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + f * sizeof(L) + b)); };
  uint64_t b = 0;
  // Four words a pass over the offsets.
  auto start = [&](uint64_t at) {
    return accumulate ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + at)) : _mm_setzero_si128();
  };
  for (; b + 64 <= bytes; b += 64) {
    __m128i v0 = start(b), v1 = start(b + 16), v2 = start(b + 32), v3 = start(b + 48);
    for (uint64_t f : offsets) {
      v0 = _mm_xor_si128(v0, at(f, b));
      v1 = _mm_xor_si128(v1, at(f, b + 16));
      v2 = _mm_xor_si128(v2, at(f, b + 32));
      v3 = _mm_xor_si128(v3, at(f, b + 48));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + b), v0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + b + 16), v1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + b + 32), v2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + b + 48), v3);
  }
  // Takes what is left below 64 bytes: a sum over 80 bytes makes one pass above and one here.
  for (; b < bytes; b += 16) {
    __m128i v = start(b);
    for (uint64_t f : offsets) v = _mm_xor_si128(v, at(f, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + b), v);
  }
}

// The tower form of a lane element as an integer of its width.
template <class L>
void lane_to_tower_bytes(L v, uint8_t* out) {
  if constexpr (std::is_same_v<L, B16>) {
    const uint16_t t = b16_to_tower(v.v);
    std::memcpy(out, &t, 2);
  } else if constexpr (std::is_same_v<L, B32>) {
    const uint32_t t = b32_to_tower(v.v);
    std::memcpy(out, &t, 4);
  } else if constexpr (std::is_same_v<L, B64>) {
    const uint64_t t = b64_to_tower(v.v);
    std::memcpy(out, &t, 8);
  } else {
    const B128 t = poly_to_tower(v);
    std::memcpy(out, &t, 16);
  }
}

// Tower forms of n B16 values: four nibble tables of the linear map, looked
// up with PSHUFB eight values at a time (no index depends on a value's bits
// beyond the shuffle itself).
struct B16TowerTables {
  alignas(16) uint8_t lo[4][16];
  alignas(16) uint8_t hi[4][16];
  B16TowerTables() {
    // The map is linear, so the image of a value is the XOR of the images of its four nibbles.
    // Entry n of table q is the image of n << 4q, kept as two byte tables because PSHUFB returns
    // bytes. For 0x1234 the entries are 4, 3, 2 and 1 of tables 0 to 3.
    for (int q = 0; q < 4; ++q)
      for (int n = 0; n < 16; ++n) {
        const uint16_t t = b16_to_tower(static_cast<uint16_t>(n << (4 * q)));
        lo[q][n] = static_cast<uint8_t>(t);
        hi[q][n] = static_cast<uint8_t>(t >> 8);
      }
  }
};

const B16TowerTables& b16_tower_tables() {
  // Built on the first call; the language makes the initialisation of a local static safe when
  // several threads arrive together.
  static const B16TowerTables tables;
  return tables;
}

void b16_to_tower_run(const B16* in, uint16_t* out, size_t n) {
  const B16TowerTables& t = b16_tower_tables();
  const __m128i nib = _mm_set1_epi16(0x000f);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    __m128i acc = _mm_setzero_si128();
    for (int q = 0; q < 4; ++q) {
      // The mask leaves the nibble in the low byte of each 16-bit slot and zero in the high byte.
      // Index zero picks the image of 0, which is 0, so the lookup in lo leaves the high byte
      // clear for the shifted hi part to be XORed in.
      const __m128i idx = _mm_and_si128(_mm_srli_epi16(x, 4 * q), nib);
      const __m128i lo = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(t.lo[q])), idx);
      const __m128i hi = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(t.hi[q])), idx);
      acc = _mm_xor_si128(acc, _mm_xor_si128(lo, _mm_slli_epi16(hi, 8)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), acc);
  }
  // The last n mod 8 values are converted one at a time.
  for (; i < n; ++i) out[i] = b16_to_tower(in[i].v);
}

// Block rows of a plain column of Bit cells or of L's own type, read whole
// (the per-cell reader takes every other case).
template <class L>
bool copy_own_run(const ColumnSlice& column, uint64_t at, uint64_t count, L* out) {
  const uint8_t* cells = static_cast<const uint8_t*>(column.data);
  if (column.type == ColumnType::Bit) {
    // A Bit column stores one byte a cell, and any non-zero byte counts as one.
    for (uint64_t i = 0; i < count; ++i) out[i] = cells[at + i] != 0 ? L::one() : L{};
    return true;
  }
  if (field_bits(column.type) != L::kBits) return false;
  std::memcpy(out, cells + at * sizeof(L), count * sizeof(L));
  return true;
}

// The same for the next-row form, whose last row reads row 0.
template <class L>
bool copy_own_cells(const PolyVariant& source, uint64_t first, uint64_t count, L* out) {
  if (const auto* c = source.get_if<PolyVariant::Column>()) {
    // Comparing count with the rows left avoids a wrapping first + count. False is not an error by
    // itself: the caller falls back to skip_source_cell, which decides whether a cell is really
    // missing.
    if (first > c->column.len || count > c->column.len - first) return false;
    return copy_own_run<L>(c->column, first, count, out);
  }
  const auto* c = source.get_if<PolyVariant::ColumnNext>();
  if (c == nullptr || count == 0 || first > c->column.len || count > c->column.len - first) return false;
  const uint64_t len = c->column.len;
  // Row r of this form reads cell r + 1. With len = 8 and count = 4, first = 2 copies cells 3 to 6
  // in one run, while first = 4 copies cells 5 to 7 and then takes cell 0 as its last value.
  if (first + count < len) return copy_own_run<L>(c->column, first + 1, count, out);
  return copy_own_run<L>(c->column, first + 1, count - 1, out) && copy_own_run<L>(c->column, 0, 1, out + count - 1);
}

}  // namespace

// Turns the row into a cell index according to the kind of source, then leaves the column bound
// and the width test to typed_cell or packed_bit; BitSum does its own tests. A kind that no branch
// knows gives none, like a row out of range.
template <class L>
std::optional<L> skip_source_cell(const PolyVariant& source, uint64_t row) {
  using P = PolyVariant;
  if (const auto* s = source.get_if<P::Column>()) return typed_cell<L>(s->column, row);
  if (const auto* s = source.get_if<P::ColumnNext>()) {
    // next_row is only meaningful for a row inside the column, so the bound is tested before the
    // step and not after it.
    if (row >= s->column.len) return std::nullopt;
    return typed_cell<L>(s->column, next_row(row, s->column.len));
  }
  if (const auto* s = source.get_if<P::Gathered>()) {
    if (row >= s->index_len) return std::nullopt;
    return typed_cell<L>(s->data, s->index[row]);
  }
  if (const auto* s = source.get_if<P::Strided>()) {
    if (row >= s->rows) return std::nullopt;
    // Without this test offset + row stride could wrap and turn a row far out of range into a
    // small, valid looking index. A zero stride cannot overflow and must not reach the division.
    if (s->stride != 0 && row > (UINT64_MAX - s->offset) / s->stride) return std::nullopt;
    return typed_cell<L>(s->data, s->offset + row * s->stride);
  }
  if (const auto* s = source.get_if<P::Rotated>()) {
    if (s->data.len == 0) return std::nullopt;
    // The mask acts as a remainder only when the length is a power of two. With length 8 and
    // offset 3, row 6 reads cell 1; a row past the length wraps here instead of giving none.
    return typed_cell<L>(s->data, (row + s->offset) & (s->data.len - 1));
  }
  if (const auto* s = source.get_if<P::PackedBit>()) return packed_bit<L>(s->column, s->bit, row);
  if (const auto* s = source.get_if<P::PackedBitNext>()) {
    if (row >= s->column.len) return std::nullopt;
    return packed_bit<L>(s->column, s->bit, next_row(row, s->column.len));
  }
  if (const auto* s = source.get_if<P::BitSum>()) {
    bool bit = false;
    // Addition is XOR, so three set bits sum to one and two to zero. One column that is not Bit,
    // or is too short, makes the whole cell absent; an empty list sums to zero.
    for (const ColumnSlice& c : s->columns) {
      if (c.type != ColumnType::Bit || row >= c.len) return std::nullopt;
      bit ^= column_word_at(c, row) != 0;
    }
    return bit ? L::one() : L{};
  }
  return std::nullopt;
}

template <class L>
bool SkipColumnKernel<L>::matches(std::span<const PolyVariant>, const SkipPlan& p) const {
  // Only the plan decides the match. The sources are not looked at here; evaluate_blocks tests
  // them as it reads them.
  return p == plan;
}

template <class L>
uint64_t SkipColumnKernel<L>::block_batch() const {
  // Stacked blocks share one pass over the weight tables, so without tables, or for a field other
  // than B16, the batch is a single block. A preset blocks_at_once is clamped into 1 to
  // kMaxBlockBatch; otherwise the total size of the tables chooses between one block and the
  // largest batch.
  if (!std::is_same_v<L, B16> || weight_tables.empty()) return 1;
  if (blocks_at_once) return std::clamp<uint64_t>(*blocks_at_once, 1, kMaxBlockBatch);
  return weight_tables.size() * sizeof(SplitMulTable16) >= kBatchTableBytes ? kMaxBlockBatch : 1;
}

template <class L>
Result<std::unique_ptr<SkipScratch>> SkipColumnKernel<L>::make_scratch(const SkipPlan& p) const {
  // With d = 0 the d - 1 below would wrap, and a large k would push the block length out of 64
  // bits.
  if (p.k >= 63 || p.d == 0) internal_fault("SkipColumnKernel::make_scratch: a plan without a skip");
  const uint64_t block = uint64_t{1} << p.k;
  const uint64_t n = block_batch();
  auto s = std::make_unique<SkipKernelScratch<L>>();
  // Records the batch size that the per-block buffers are laid out for. evaluate_blocks recomputes
  // each length set below and faults on a difference, so a change to one of them has to be made in
  // both places.
  s->blocks = n;
  s->raw_cells.resize(checked_mul(unpack_sources.size(), block));
  s->lane_values.resize(checked_mul(lane_columns.size(), block));
  s->packed_rows.resize(block);
  // skip_lane_driver needs 2^(k+1) scratch elements.
  s->ntt_work.resize(checked_mul(2, block));
  s->extensions.resize(checked_mul(n, ext_len));
  s->term_product.resize(checked_mul(p.d - 1, block));
  s->constraint_values.resize(checked_mul(n, checked_mul(p.d - 1, block)));
  s->sum_values.resize(checked_mul(2 * (p.d - 1), block));
  s->accumulators.resize(checked_mul(n, checked_mul(skip_extension_total(p), Traits::kCoordinates)));
  if constexpr (std::is_same_v<L, B16>) {
    s->wide.resize(s->accumulators.size());
    s->batch_values.resize(checked_mul(n * SkipKernelScratch<L>::kWeightBatch, checked_mul(p.d - 1, block)));
    if (!weight_tables.empty()) s->weight_indices.resize(checked_mul(s->batch_values.size(), kSplit16IndexBytes / 16));
  }
  s->recombined.resize(checked_mul(p.d - 1, block));
  return std::unique_ptr<SkipScratch>(std::move(s));
}

template <class L>
Status SkipColumnKernel<L>::evaluate(std::span<const PolyVariant> sources, uint64_t block_index,
                                     SkipScratch& scratch_box, std::span<B256> out) const {
  // For a single block the whole output is the stride, so an empty output is a fault.
  return evaluate_blocks(sources, block_index, 1, scratch_box, out, out.size());
}

template <class L>
Status SkipColumnKernel<L>::evaluate_blocks(std::span<const PolyVariant> sources, uint64_t first, uint64_t count,
                                            SkipScratch& scratch_box, std::span<B256> out, uint64_t stride) const {
  constexpr uint64_t W = Traits::kLanes;
  SkipKernelScratch<L>* sp = own_scratch<L>(scratch_box);
  if (sp == nullptr) return ProverError::invariant("sn01");
  SkipKernelScratch<L>& s = *sp;
  if (count == 0) return {};
  if (s.blocks == 0 || s.blocks > kMaxBlockBatch || count > s.blocks)
    internal_fault("SkipColumnKernel: a batch of blocks larger than its scratch");
  // The division stands in for count * stride, which could overflow.
  if (stride == 0 || count > out.size() / stride) internal_fault("SkipColumnKernel: the stacked outputs are too short");
  const uint64_t k = plan.k;
  const uint64_t block = uint64_t{1} << k;
  const uint64_t points = (plan.d - 1) * block;
  const uint64_t w = words_per_point;
  if (w == 0) internal_fault("SkipColumnKernel: no coordinate words");
  constexpr uint64_t kWeightBatchOf = SkipKernelScratch<L>::kWeightBatch;
  // The buffers are laid out for the batch of the scratch, while the loops run over count, which
  // may be smaller. The size checks therefore use nb.
  const uint64_t nb = s.blocks;
  const uint64_t acc_size = skip_extension_total(plan) * Traits::kCoordinates;
  if (s.raw_cells.size() != unpack_sources.size() * block || s.lane_values.size() != lane_columns.size() * block ||
      s.packed_rows.size() != block || s.ntt_work.size() != 2 * block || s.extensions.size() != nb * ext_len ||
      s.term_product.size() != points || s.constraint_values.size() != nb * points || s.sum_values.size() != 2 * points ||
      s.accumulators.size() != nb * acc_size ||
      (std::is_same_v<L, B16> &&
       (s.wide.size() != s.accumulators.size() || s.batch_values.size() != nb * kWeightBatchOf * points ||
        s.weight_indices.size() !=
            (weight_tables.empty() ? 0 : nb * kWeightBatchOf * points * (kSplit16IndexBytes / 16)))))
    internal_fault("SkipColumnKernel: a scratch made for another kernel");
  // B16 in split form: the weighted sums are summed reduced and already in
  // tower form, 16 points a unit.
  [[maybe_unused]] bool split = false;
  if constexpr (std::is_same_v<L, B16>) {
    if (!weight_tables.empty()) {
      if (weight_tables.size() != constraints.size() * Traits::kCoordinates)
        internal_fault("SkipColumnKernel: weight tables of another kernel");
      // Tables alone are not enough: when split16_available says no, B16 takes the unreduced path
      // through wide, as it does without tables.
      split = split16_available();
    }
  }
  // Keeps every row number of the batch inside 64 bits. With k = 60, for example, the last block
  // index may be at most 15, and its last row is then 2^64 - 1.
  if (first > (UINT64_MAX >> k) || count - 1 > (UINT64_MAX >> k) - first) return sn02();

  // Each block's extensions, into its own region.
  for (uint64_t bi = 0; bi < count; ++bi) {
    const uint64_t base = (first + bi) << k;
    L* const ext_base = s.extensions.data() + bi * ext_len;
    // Unpack: one read of each packed cell feeds every coordinate it serves.
    for (size_t r = 0; r < unpack_sources.size(); ++r) {
      const UnpackRecord& rec = unpack_sources[r];
      if (rec.source >= sources.size()) return sn02();
      // The targets are checked before the cells are read, so the shifts and writes below need no
      // tests of their own.
      for (const auto& [column, bit] : rec.targets) {
        check_index(column, lane_columns.size());
        if (bit >= 64) internal_fault("SkipColumnKernel: unpack coordinate past 64");
      }
      uint64_t* cells = s.raw_cells.data() + r * block;
      if (!column_cells_at(sources[rec.source], base, block, cells)) return sn02();
      for (const auto& [column, bit] : rec.targets) {
        // A target (3, 5) sends bit 5 of each cell to lane column 3.
        L* values = s.lane_values.data() + column * block;
        for (uint64_t i = 0; i < block; ++i) values[i] = ((cells[i] >> bit) & 1) ? L::one() : L{};
      }
    }

    // Columns are filled in index order because a Combination reads the finished rows of earlier
    // ones. The unpack loop has to come first for the same reason, as a Combination may also use
    // an UnpackedBit column.
    for (size_t c = 0; c < lane_columns.size(); ++c) {
      const LaneColumnRecord& col = lane_columns[c];
      L* values = s.lane_values.data() + c * block;
      switch (col.kind) {
        case ColumnKind::Source: {
          if (col.source >= sources.size()) return sn02();
          // The whole-run copy is tried first; when it declines, the cells are read one by one and
          // a missing cell ends the call.
          if (copy_own_cells<L>(sources[col.source], base, block, values)) break;
          for (uint64_t i = 0; i < block; ++i) {
            const std::optional<L> v = skip_source_cell<L>(sources[col.source], base + i);
            if (!v) return sn02();
            values[i] = *v;
          }
          break;
        }
        case ColumnKind::UnpackedBit:
          break;
        case ColumnKind::NotRow:
        case ColumnKind::IsRow: {
          const bool is_row = col.kind == ColumnKind::IsRow;
          // One comparison serves both kinds. With base = 8 and row = 10, IsRow is one at i = 2
          // and zero elsewhere, and NotRow is the reverse. If the row lies in another block, IsRow
          // is all zero and NotRow all one.
          for (uint64_t i = 0; i < block; ++i) values[i] = (base + i == col.row) == is_row ? L::one() : L{};
          break;
        }
        case ColumnKind::Combination: {
          std::fill(values, values + block, L{});
          for (const auto& [part, coefficient] : col.terms) {
            // A later column, or column c itself, does not hold its rows of this block yet.
            if (part >= c) internal_fault("SkipColumnKernel: a combination of a later lane column");
            if (coefficient == L::one()) {
              lane_add(values, s.lane_values.data() + part * block, block);
            } else {
              lane_scale_add(values, s.lane_values.data() + part * block, block, coefficient);
            }
          }
          break;
        }
        default:
          internal_fault("SkipColumnKernel: unknown lane column kind");
      }
    }

    for (const LaneGroupRecord& g : lane_groups) {
      // Plan n - 1 serves a group of n cosets, so a count of zero has no plan. The limit d - 1
      // matches the number of cosets the points buffers are sized for.
      if (g.cosets == 0 || g.cosets > plans.size() || g.cosets > plan.d - 1)
        internal_fault("SkipColumnKernel: a lane group's coset count outside the plans");
      if (g.gathered) {
        if (g.first > g.end || g.end > group_columns.size() || g.end - g.first > W)
          internal_fault("SkipColumnKernel: a lane group's columns outside the list");
        // Lane by lane: each lane column is read once, in row order.
        for (uint64_t l = 0; l < W; ++l) {
          if (g.first + l < g.end) {
            const uint64_t column = group_columns[g.first + l];
            check_index(column, lane_columns.size());
            const L* from = s.lane_values.data() + column * block;
            for (uint64_t r = 0; r < block; ++r) s.packed_rows[r].lane[l] = from[r];
          } else {
            // A group may have fewer than W columns. The lanes left over are cleared because
            // packed_rows still holds the rows of the group before.
            for (uint64_t r = 0; r < block; ++r) s.packed_rows[r].lane[l] = L{};
          }
        }
      } else {
        check_index(g.raw, unpack_sources.size());
        if constexpr (std::is_same_v<L, B16>) {
          // Eight coordinates a row: each lane keeps its own bit, as 0 or 1.
          const __m128i select = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128), one = _mm_set1_epi16(1);
          const uint64_t* cells = s.raw_cells.data() + g.raw * block;
          for (uint64_t r = 0; r < block; ++r) {
            // A shift by 64 or more is undefined, so coordinates past the cell's width are made
            // zero explicitly.
            const uint64_t bits = g.shift < 64 ? (cells[r] >> g.shift) & 0xff : 0;
            // The AND leaves 2^l or 0 in lane l, and the minimum with one turns that into 1 or 0:
            // bits = 0x05 sets lanes 0 and 2.
            const __m128i v = _mm_min_epu16(_mm_and_si128(_mm_set1_epi16(static_cast<short>(bits)), select), one);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&s.packed_rows[r]), v);
          }
        } else {
          for (uint64_t r = 0; r < block; ++r) {
            const uint64_t cell = s.raw_cells[g.raw * block + r];
            for (uint64_t l = 0; l < W; ++l) {
              const uint64_t bit = g.shift + l;
              s.packed_rows[r].lane[l] = bit < 64 && ((cell >> bit) & 1) ? L::one() : L{};
            }
          }
        }
      }
      // Within the region, lane l, coset c and row r sit at (l n + c) 2^k + r for n cosets. For
      // B16 with n = 2 and k = 3 the region has 128 elements, and lane 5, coset 1, row 4 is
      // element 92. Terms refer to a column by such offsets.
      const uint64_t region = W * g.cosets * block;
      check_region<L>(std::span<const L>(ext_base, ext_len), g.offset, region,
                      "SkipColumnKernel: a lane group's region past the extension buffer");
      const std::span<L> ext(ext_base + g.offset, region);
      if (!skip_lane_driver<L>(plans[g.cosets - 1], s.packed_rows, s.ntt_work, ext).ok())
        return ProverError::protocol("skip", "ss06");
    }
  }

  // Accumulators are coordinate-major: coordinate j of stacked point p at
  // j total + p, so that weighting a constraint is one lane product pass per
  // coordinate.
  const uint64_t m = Traits::kCoordinates;
  const uint64_t total = skip_extension_total(plan);
  for (const auto& [lo, hi] : point_ranges) {
    if (lo > hi || hi > total) internal_fault("SkipColumnKernel: a point range past the stacked buffer");
    for (uint64_t bi = 0; bi < count; ++bi) {
      L* const acc_base = s.accumulators.data() + bi * acc_size;
      // Only points inside the ranges are cleared; the others keep old values, which the read-out
      // at the end does not visit. The ranges must not overlap, since a point in two of them would
      // be added to the output twice and cancel.
      for (uint64_t j = 0; j < m; ++j) std::fill(acc_base + j * total + lo, acc_base + j * total + hi, L{});
    }
    if constexpr (std::is_same_v<L, B16>) {
      // The split form packs 16 points into a unit, so a range has to start and end on a unit
      // boundary.
      if (split && (lo % 16 != 0 || hi % 16 != 0)) internal_fault("SkipColumnKernel: a split segment of partial units");
      if (!split)
        for (uint64_t bi = 0; bi < count; ++bi)
          for (uint64_t j = 0; j < m; ++j)
            std::fill(s.wide.begin() + bi * acc_size + j * total + lo, s.wide.begin() + bi * acc_size + j * total + hi, 0u);
    }
  }

  // B16: up to kWeightBatch constraints of one segment are weighted together,
  // one pass over the unreduced sums a coordinate (in split form: one pass
  // over their tables for every block of the batch).
  constexpr uint64_t kWeightBatch = SkipKernelScratch<L>::kWeightBatch;
  // The constraints collected in a batch share one segment, which starts at batch_lo and is
  // batch_x points long. batch_count is also the slot the next constraint writes to.
  uint64_t batch_lo = 0, batch_x = 0, batch_count = 0;
  std::array<std::array<L, kWeightBatch>, Traits::kCoordinates> batch_weights{};
  std::array<uint64_t, kWeightBatch> batch_constraints{};
  // Weights the collected constraints into the accumulators, or into the unreduced sums when not
  // split, and empties the batch. It has to run before the segment changes, before a slot past the
  // last would be used, and once after the loop; on an empty batch it adds nothing.
  auto flush = [&] {
    if constexpr (std::is_same_v<L, B16>) {
      if (split && batch_count > 0) {
        const uint64_t units = batch_x / 16, stride_t = units * kSplit16IndexBytes;
        std::array<uint8_t*, kMaxBlockBatch> accs{};
        std::array<const uint8_t*, kMaxBlockBatch> indices{};
        for (uint64_t bi = 0; bi < count; ++bi) {
          uint8_t* const idx = s.weight_indices.data() + bi * kWeightBatch * points * (kSplit16IndexBytes / 16);
          // Values lie a full points apart, but their indices are packed stride_t bytes apart, as
          // only the units of this segment are needed.
          for (uint64_t t = 0; t < batch_count; ++t)
            split16_weight_indices(s.batch_values.data() + (bi * kWeightBatch + t) * points, units, idx + t * stride_t);
          indices[bi] = idx;
          accs[bi] = reinterpret_cast<uint8_t*>(s.accumulators.data() + bi * acc_size + batch_lo);
        }
        std::array<const SplitMulTable16*, kWeightBatch> tables{};
        // A constraint owns m consecutive tables, one per coordinate. Constraints without an
        // active term are left out of a batch, so the numbers in it need not be consecutive.
        for (uint64_t t = 0; t < batch_count; ++t) tables[t] = &weight_tables[batch_constraints[t] * m];
        // The next batch's tables (its constraints follow this batch's last;
        // after the last, the next block's first) are fetched during this one.
        uint64_t next = batch_constraints[batch_count - 1] + 1;
        if (next == constraints.size()) next = 0;
        const uint64_t ahead = std::min<uint64_t>(kWeightBatch, constraints.size() - next);
        split16_weigh_blocks(accs.data(), count, total * sizeof(L), m, indices.data(), stride_t, tables.data(),
                             batch_count, units, ahead == 0 ? nullptr : &weight_tables[next * m],
                             ahead * m * sizeof(SplitMulTable16));
        batch_count = 0;
        return;
      }
      // Each coordinate has its own row of weights and its own stretch of total sums. The
      // constraint values are read again for every coordinate and must stay unchanged until the
      // flush is over.
      for (uint64_t bi = 0; bi < count; ++bi)
        for (uint64_t j = 0; j < Traits::kCoordinates && batch_count > 0; ++j)
          lane_mul_acc_wide_many(s.wide.data() + bi * acc_size + j * total + batch_lo,
                                 s.batch_values.data() + bi * kWeightBatch * points, points, batch_weights[j].data(),
                                 batch_count, batch_x);
    }
    batch_count = 0;
  };
  for (size_t ci = 0; ci < constraints.size(); ++ci) {
    const ConstraintRecord& con = constraints[ci];
    if (con.lo > con.hi || con.hi - con.lo > points || con.hi > total)
      internal_fault("SkipColumnKernel: a constraint segment outside the stacked buffer");
    const uint64_t x = con.hi - con.lo;
    // Runs before the slot for this constraint is chosen: a full batch has no slot left, and a
    // batch is weighted with a single start and length.
    if (batch_count > 0 && (batch_count == kWeightBatch || con.lo != batch_lo || x != batch_x)) flush();
    // The constraint on each block of the batch; a block where none of its
    // terms is active adds zeros.
    std::array<bool, kMaxBlockBatch> active{};
    bool any_block = false;
    for (uint64_t bi = 0; bi < count; ++bi) {
      const uint64_t block_index = first + bi;
      const L* const ext_base = s.extensions.data() + bi * ext_len;
      const std::span<const L> ext_span(ext_base, ext_len);
      // B16 values go straight into their batch slot, where they have to survive until the flush.
      // The other fields are weighted at once, so each block reuses one region for every
      // constraint.
      L* const cv = std::is_same_v<L, B16> ? s.batch_values.data() + (bi * kWeightBatch + batch_count) * points
                                           : s.constraint_values.data() + bi * points;
      // cv is written by its first term and added into by the others;
      // terms that are one factor alone are summed in one pass at the end.
      bool any = false;
      std::array<uint64_t, kPlainTerms> plain;
      size_t plains = 0;
      auto add_plain = [&]() {
        if (plains == 0) return;
        // Passing any as the accumulate flag makes the first write replace what an earlier
        // constraint left in cv.
        sum_regions(cv, ext_base, std::span<const uint64_t>(plain.data(), plains), x, any);
        any = true;
        plains = 0;
      };
      for (const TermRecord& term : con.terms) {
        bool skipped = false;
        // An is_row selector makes its term vanish in blocks other than its own. Any other
        // selector counts as one there, so the term stays and the multiplication below leaves the
        // selector out.
        for (const SelectorRecord& sel : term.selectors)
          if (sel.is_row && sel.block != block_index) skipped = true;
        if (skipped) continue;
        if (term.selectors.empty() && !term.coefficient && term.sums.empty() && term.factors.size() == 1) {
          check_region<L>(ext_span, term.factors[0], x, "SkipColumnKernel: a factor past the extension buffer");
          // A full list is summed before the next offset is stored: 40 plain terms are taken in
          // passes of 16, 16 and 8.
          if (plains == plain.size()) add_plain();
          plain[plains++] = term.factors[0];
          continue;
        }
        // The first term without a coefficient takes its product straight
        // into cv.
        L* const into = !any && !term.coefficient ? cv : s.term_product.data();
        const L* product = nullptr;
        // The first factor is only pointed to, so a term with one factor copies nothing yet. The
        // second multiplication writes into the target, and further ones work in place there.
        auto multiply = [&](const L* factor) {
          if (product == nullptr) {
            product = factor;
          } else {
            lane_products(into, product, factor, x);
            product = into;
          }
        };
        for (uint64_t f : term.factors) {
          check_region<L>(ext_span, f, x, "SkipColumnKernel: a factor past the extension buffer");
          multiply(ext_base + f);
        }
        for (const std::vector<uint64_t>& sum : term.sums) {
          // The running product may itself lie in the first half, when the term so far is one sum,
          // so the next sum takes the second half. In a term of three sums the first two fill the
          // halves, their product moves to into, and the third reuses the first half.
          L* buffer = s.sum_values.data() + (product == nullptr || product == into ? 0 : points);
          for (uint64_t f : sum) check_region<L>(ext_span, f, x, "SkipColumnKernel: a sum leaf past the extension buffer");
          sum_regions(buffer, ext_base, sum, x, false);
          multiply(buffer);
        }
        for (const SelectorRecord& sel : term.selectors) {
          if (sel.block != block_index) continue;
          check_index(sel.extension, selector_extensions.size());
          // A selector extension is indexed from the start of the segment and not by stacked
          // point, so it needs at least x values.
          if (selector_extensions[sel.extension].size() < x) internal_fault("SkipColumnKernel: a selector extension too short");
          multiply(selector_extensions[sel.extension].data());
        }
        if (product == cv) {
          // Already in place.
        } else if (product == nullptr) {
          // No factor in this block: the term is its coefficient (or one).
          const L c = term.coefficient.value_or(L::one());
          // Until a first term is written, cv still holds older values, so it is cleared before
          // anything is added.
          if (!any) std::fill(cv, cv + x, L{});
          for (uint64_t t = 0; t < x; ++t) cv[t] = cv[t] + c;
        } else if (term.coefficient) {
          if (!any) std::fill(cv, cv + x, L{});
          lane_scale_add(cv, product, x, *term.coefficient);
        } else if (!any) {
          // Reached when the product is still a pointer to a lone factor or sum buffer; a product
          // of two or more was formed in cv directly.
          std::copy(product, product + x, cv);
        } else {
          lane_add(cv, product, x);
        }
        any = true;
      }
      // Plain terms may be the only active ones, so any is final only after this call.
      add_plain();
      active[bi] = any;
      any_block |= any;
    }
    // No slot is used up, and the next constraint writes over this one.
    if (!any_block) continue;
    if (weight_coords.size() < (ci + 1) * w) internal_fault("SkipColumnKernel: weight coordinates too short");
    if constexpr (std::is_same_v<L, B16>) {
      for (uint64_t bi = 0; bi < count; ++bi) {
        L* const cv = s.batch_values.data() + (bi * kWeightBatch + batch_count) * points;
        // The flush weights every block of the batch, so a block without active terms needs real
        // zeros in place of the slot's old content.
        if (!active[bi]) std::fill(cv, cv + x, L{});
      }
      // B16 sums stay unreduced until every constraint is in.
      for (uint64_t j = 0; j < m; ++j) batch_weights[j][batch_count] = weight_coords[ci * w + j / W].lane[j % W];
      batch_constraints[batch_count] = ci;
      batch_lo = con.lo;
      batch_x = x;
      ++batch_count;
    } else {
      for (uint64_t bi = 0; bi < count; ++bi) {
        if (!active[bi]) continue;
        for (uint64_t j = 0; j < m; ++j) {
          const L c = weight_coords[ci * w + j / W].lane[j % W];
          // A zero coordinate adds nothing, so its pass is skipped.
          if (c == L{}) continue;
          // Value t of the constraint belongs to stacked point con.lo + t, which is why the
          // segment start is added to the coordinate's offset.
          lane_scale_add(s.accumulators.data() + bi * acc_size + j * total + con.lo,
                         s.constraint_values.data() + bi * points, x, c);
        }
      }
    }
  }
  // The last batch is still waiting here; without this call its constraints would be missing from
  // the sum.
  flush();
  // The split path has already left its sums in the accumulators. Otherwise the unreduced sums are
  // reduced once here and added to accumulators that are still zero from the clearing above.
  if constexpr (std::is_same_v<L, B16>)
    if (!split)
      for (uint64_t bi = 0; bi < count; ++bi)
        for (const auto& [lo, hi] : point_ranges)
          for (uint64_t j = 0; j < m; ++j)
            lane_add_reduced_wide(s.accumulators.data() + bi * acc_size + j * total + lo,
                                  s.wide.data() + bi * acc_size + j * total + lo, hi - lo);

  for (uint64_t bi = 0; bi < count; ++bi) {
    const L* const acc_base = s.accumulators.data() + bi * acc_size;
    const std::span<B256> o = out.subspan(bi * stride, stride);
    // Back to B256: the coordinates are the L-wide chunks of the sum's tower
    // form, so v = sum of c_j T_(L j) is one conversion of the assembled tower
    // bytes (for B128, c_0 + c_1 t directly).
    if (coord_basis.size() < m) internal_fault("SkipColumnKernel: recombination basis too short");
    for (const auto& [lo, hi] : point_ranges) {
      if (hi > o.size()) internal_fault("SkipColumnKernel: the stacked output is too short");
      if constexpr (std::is_same_v<L, B128>) {
        // Results are added to what the output already holds, here and below, so the caller has to
        // clear it or pass a sum that is to be continued.
        for (uint64_t p = lo; p < hi; ++p) o[p] += B256{acc_base[p], acc_base[total + p]};
      } else {
        if (hi - lo > s.recombined.size()) internal_fault("SkipColumnKernel: a point range longer than the scratch");
        B256* tower = s.recombined.data();
        if constexpr (std::is_same_v<L, B16>) {
          // Coordinate by coordinate into the 16-bit slots of the records.
          uint16_t* words = reinterpret_cast<uint16_t*>(tower);
          uint16_t run[64];
          // Starting at slot j and stepping by m puts coordinate j into its own 16-bit slot of
          // each record. The values are already in tower form, so the table conversion of the
          // other loop is not needed.
          for (uint64_t j = 0; j < m && split; ++j)
            split16_units_to_values(reinterpret_cast<const uint8_t*>(acc_base + j * total + lo), (hi - lo) / 16,
                                    words + j, m);
          for (uint64_t j = 0; j < m && !split; ++j) {
            for (uint64_t p = lo; p < hi; p += 64) {
              const uint64_t n = std::min<uint64_t>(64, hi - p);
              b16_to_tower_run(acc_base + j * total + p, run, n);
              // Coordinate 5 of the point lo + 3 goes to slot 3 * 16 + 5 = 53, which is byte 10 of
              // the fourth 32-byte record.
              for (uint64_t i = 0; i < n; ++i) words[(p - lo + i) * 16 + j] = run[i];
            }
          }
        } else {
          for (uint64_t p = lo; p < hi; ++p) {
            uint8_t* bytes = reinterpret_cast<uint8_t*>(tower + (p - lo));
            // Coordinate j fills the L::kBits / 8 bytes from j L::kBits / 8 on; the m coordinates
            // together cover all 32 bytes, so nothing old is left in the record.
            for (uint64_t j = 0; j < m; ++j)
              lane_to_tower_bytes(acc_base[j * total + p], bytes + j * (L::kBits / 8));
          }
        }
        // The conversion runs in place and needs every coordinate of the range to be written
        // first. Records count from lo, not from zero, hence the p - lo below.
        tower_to_poly_batch(tower, tower, hi - lo);
        for (uint64_t p = lo; p < hi; ++p) o[p] += tower[p - lo];
      }
    }
  }
  return {};
}

#define MORVAT_COLUMN_KERNEL(L)                                                    \
  template class SkipColumnKernel<L>;                                              \
  template std::optional<L> skip_source_cell<L>(const PolyVariant&, uint64_t);
MORVAT_COLUMN_KERNEL(B16)
MORVAT_COLUMN_KERNEL(B32)
MORVAT_COLUMN_KERNEL(B64)
MORVAT_COLUMN_KERNEL(B128)
#undef MORVAT_COLUMN_KERNEL

}  // namespace morvat
