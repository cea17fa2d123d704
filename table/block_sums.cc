/*
 * Computes, for one block of rows of a polynomial source, the weighted sum S and, on request, a
 * second sum S' of the same rows against a second weight table. block_sums and
 * evaluate_source_chunk pack their weights into a PassWeights and hand it to pass_sums, which
 * sorts the source by the shape of its values and sums each shape its own way. Stored cells are
 * found through data_index and cell_slice, then lifted to B128 or packed to bits; Eq and
 * LastRowAffine sources are summed in closed form. source_row_value gives one row by the same
 * rules, so the two must change together.
 */
#include "table/block_sums.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "field/b256_dot.h"
#include "field/subfield_embedding.h"
#include "platform/internal_fault.h"
#include "platform/secure_wipe.h"
#include "sumcheck/packed_bits.h"

namespace morvat {
namespace {

using P = PolyVariant;

// Rows gathered and lifted a run at a time: 256 B128 values (4 KiB) and their
// raw cells stay on the stack.
constexpr uint64_t kRun = 256;

// The weights of one pass: w for S and, when not empty, w2 for S' (for the
// bit-valued kinds w2 must be w shifted by one row, which the subset sums of
// w then serve too).
struct PassWeights {
  // Its length is the block's row count c; pass_sums has no other source for it.
  std::span<const B256> w;
  // Read at the same offsets as w, so it needs the same length when present.
  std::span<const B256> w2;
  // Borrowed, and used for bit-valued sources only; null makes pass_sums supply an empty table.
  const detail::LowSubsetSums* sums = nullptr;
};

// Does no range check: a caller must compare i with the slice's length before reading through the
// pointer.
const uint8_t* cell_at(const ColumnSlice& s, uint64_t i) {
  return static_cast<const uint8_t*>(s.data) + i * cell_bytes(s.type);
}

// The cell must be at most 8 bytes wide, or the copy would overrun v. Narrower cells leave the
// remaining bytes of v at zero.
uint64_t read_packed_cell(const ColumnSlice& s, uint64_t i) {
  uint64_t v = 0;
  std::memcpy(&v, cell_at(s, i), cell_bytes(s.type));
  return v;
}

unsigned coordinate(const ColumnSlice& s, uint64_t i, uint32_t bit) {
  return tower_coordinate(packed_width_code(s.type), read_packed_cell(s, i), bit);
}

// Row t of a next-row kind: (t + 1) mod len, every row below len.
uint64_t next_row(uint64_t t, uint64_t len) {
  // Also catches len == 0, where no row is valid. For len = 4, rows 0, 1, 2, 3 give 1, 2, 3, 0.
  if (t >= len) [[unlikely]]
    internal_fault("next-row source read past its rows: row " + std::to_string(t) + " of " + std::to_string(len));
  return t + 1 == len ? 0 : t + 1;
}

// The data cell that row t of a cell-reading kind reads, none for a zero row.
std::optional<uint64_t> data_index(const P& g, uint64_t t) {
  // Column, Gathered and Strided have zero rows past their end and return none there. ColumnNext
  // and Rotated are cyclic, so they return a cell or fault.
  switch (g.kind()) {
    case P::Kind::Column: {
      const auto& c = g.get_if<P::Column>()->column;
      if (t >= c.len) return std::nullopt;
      return t;
    }
    case P::Kind::ColumnNext:
      return next_row(t, g.get_if<P::ColumnNext>()->column.len);
    case P::Kind::Gathered: {
      const auto& v = *g.get_if<P::Gathered>();
      if (t >= v.index_len) return std::nullopt;
      // The index is itself stored data, so it is checked before a caller turns it into an
      // address.
      check_index(v.index[t], v.data.len);
      return v.index[t];
    }
    case P::Kind::Strided: {
      const auto& v = *g.get_if<P::Strided>();
      if (t >= v.rows) return std::nullopt;
      // In 64 bits the product could wrap to a small index and pass the check below: t = 2^32 with
      // stride 2^32 would give 0 plus the offset.
      unsigned __int128 e = static_cast<unsigned __int128>(t) * v.stride + v.offset;
      if (e >= v.data.len) [[unlikely]]
        internal_fault("Strided source reads past its data");
      return static_cast<uint64_t>(e);
    }
    case P::Kind::Rotated: {
      const auto& v = *g.get_if<P::Rotated>();
      // A zero length would turn the mask below into all ones and let every row through.
      if (v.data.len == 0) [[unlikely]]
        internal_fault("Rotated source of length 0");
      // The mask is a modulo only for a power-of-two length: with len = 8 and offset = 3, row 6
      // reads cell 9 & 7 = 1. Wrap of the 64-bit sum does no harm, as 2^64 is a multiple of such a
      // length.
      return (t + v.offset) & (v.data.len - 1);
    }
    default:
      internal_fault("data_index: not a cell-reading kind");
  }
}

// Partner of data_index: the index found there counts cells of the slice returned here, so both
// switches must cover the same kinds.
const ColumnSlice& cell_slice(const P& g) {
  switch (g.kind()) {
    case P::Kind::Column:
      return g.get_if<P::Column>()->column;
    case P::Kind::ColumnNext:
      return g.get_if<P::ColumnNext>()->column;
    case P::Kind::Gathered:
      return g.get_if<P::Gathered>()->data;
    case P::Kind::Strided:
      return g.get_if<P::Strided>()->data;
    case P::Kind::Rotated:
      return g.get_if<P::Rotated>()->data;
    default:
      internal_fault("cell_slice: not a cell-reading kind");
  }
}

// The shapes pass_sums tells apart: B256 cells read in place, cells lifted to B128, single bits,
// and two closed forms that read no cells.
enum class Values { Ext, Field, Bits, Eq, LastRow };

Values values_of(const P& g) {
  switch (g.kind()) {
    case P::Kind::ExtSlice:
    case P::Kind::ExtSliceNext:
      return Values::Ext;
    case P::Kind::Eq:
      return Values::Eq;
    case P::Kind::LastRowAffine:
      return Values::LastRow;
    case P::Kind::PackedBit:
    case P::Kind::PackedBitNext:
    case P::Kind::BitSum:
      return Values::Bits;
    case P::Kind::LinearCombination:
      internal_fault("a LinearCombination has no rows to evaluate");
    default:
      // A kind that reads no cells and is not listed above faults inside cell_slice.
      return cell_slice(g).type == ColumnType::Bit ? Values::Bits : Values::Field;
  }
}

// Cells lifted into B128 by their type (not Bit).
void lift_cells(ColumnType type, const uint8_t* raw, size_t n, B128* out) {
  switch (type) {
    case ColumnType::B8:
      embed_b8_into_b128({reinterpret_cast<const B8*>(raw), n}, {out, n});
      return;
    case ColumnType::B16:
      embed_b16_into_b128({reinterpret_cast<const B16*>(raw), n}, {out, n});
      return;
    case ColumnType::B32:
      embed_b32_into_b128({reinterpret_cast<const B32*>(raw), n}, {out, n});
      return;
    case ColumnType::B64:
      embed_b64_into_b128({reinterpret_cast<const B64*>(raw), n}, {out, n});
      return;
    case ColumnType::B128:
      std::memcpy(out, raw, 16 * n);
      return;
    case ColumnType::Bit:
      break;
  }
  internal_fault("lift_cells: a Bit column has no field lift");
}

// Rows t .. t + n - 1 (n <= kRun) of a cell-reading kind of a field type,
// lifted into out.
void gather_field_run(const P& g, uint64_t t, size_t n, B128* out) {
  const ColumnSlice& s = cell_slice(g);
  const uint64_t width = cell_bytes(s.type);
  // Only a run wholly inside the column can be lifted in place; one that crosses the end takes the
  // row-by-row path, which fills in the zeros.
  if (g.kind() == P::Kind::Column && t + n <= s.len) {
    lift_cells(s.type, cell_at(s, t), n, out);
    return;
  }
  // Sized for the widest cell, 16 bytes, which is why n may not exceed kRun.
  alignas(64) uint8_t raw[16 * kRun];
  for (size_t i = 0; i < n; ++i) {
    const std::optional<uint64_t> e = data_index(g, t + i);
    if (e)
      std::memcpy(raw + i * width, cell_at(s, *e), width);
    else
      std::memset(raw + i * width, 0, width);
  }
  lift_cells(s.type, raw, n, out);
  secure_wipe(raw, n * width);
}

// Bit t of a bit-valued kind.
unsigned bit_at(const P& g, uint64_t t) {
  switch (g.kind()) {
    case P::Kind::PackedBit: {
      const auto& v = *g.get_if<P::PackedBit>();
      return t < v.column.len ? coordinate(v.column, t, v.bit) : 0;
    }
    case P::Kind::PackedBitNext: {
      const auto& v = *g.get_if<P::PackedBitNext>();
      return coordinate(v.column, next_row(t, v.column.len), v.bit);
    }
    case P::Kind::BitSum: {
      unsigned acc = 0;
      // Addition in GF(2): the result is the parity of the columns whose cell is nonzero, so three
      // set cells give 1 and two give 0. A short column faults instead of counting as zero.
      for (const ColumnSlice& c : g.get_if<P::BitSum>()->columns) {
        if (t >= c.len) [[unlikely]]
          internal_fault("BitSum column shorter than the rows read");
        acc ^= *cell_at(c, t) != 0;
      }
      return acc;
    }
    default: {
      // A row without a cell is 0 and any nonzero byte is 1, the same reading as the vector loop
      // in gather_bits.
      const std::optional<uint64_t> e = data_index(g, t);
      return e && *cell_at(cell_slice(g), *e) != 0;
    }
  }
}

// The block's bits packed: out[j / 8] bit j % 8 = bit of row t + j, j < n.
void gather_bits(const P& g, uint64_t t, uint64_t n, uint8_t* out) {
  // The loops below OR bits in, and rows past the column's end are never written, so both rely on
  // this clear.
  std::memset(out, 0, (n + 7) / 8);
  if (g.kind() == P::Kind::Column) {
    const ColumnSlice& s = g.get_if<P::Column>()->column;
    const uint64_t m = t >= s.len ? 0 : std::min(n, s.len - t);
    const uint8_t* p = cell_at(s, t);
    uint64_t j = 0;
    const __m128i zero = _mm_setzero_si128();
    // The compare marks the zero cells, hence the inversion; the mask drops the bits above the 16
    // cells. j stays a multiple of 16, so the bits fill two whole output bytes. Cells 0, 5, 0, 0,
    // ... give nz = 2.
    for (; j + 16 <= m; j += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
      const unsigned nz = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) & 0xffffu;
      out[j / 8] = static_cast<uint8_t>(nz);
      out[j / 8 + 1] = static_cast<uint8_t>(nz >> 8);
    }
    // The tail short of 16 cells: with m = 20, cells 16 to 19 become bits 0 to 3 of out[2].
    for (; j < m; ++j) out[j / 8] |= static_cast<uint8_t>((p[j] != 0) << (j % 8));
    return;
  }
  for (uint64_t j = 0; j < n; ++j) out[j / 8] |= static_cast<uint8_t>(bit_at(g, t + j) << (j % 8));
}

// eq(point, t) times the scale.
B256 eq_at(const P::Eq& e, uint64_t t) {
  B256 v = e.scale;
  for (size_t k = 0; k < e.point.size(); ++k) {
    // Row numbers have 64 bits, so coordinates from 64 on see a zero bit; shifting that far would
    // be undefined.
    const bool bit = k < 64 && ((t >> k) & 1) != 0;
    // In characteristic 2, 1 + p is 1 - p, the eq factor for a zero bit.
    v *= bit ? e.point[k] : B256::one() + e.point[k];
  }
  return v;
}

// The Eq source's rows of a block, in closed form: the coordinates below the
// block's log2(c) bits give one table for every block (repeated when there are
// fewer of them), the others one factor from the block's first row.
void eq_block(const P::Eq& e, uint64_t base, const PassWeights& pw, B256& s, B256& s2) {
  const uint64_t c = pw.w.size();
  // This is log2(c) only for a power of two. base must also be a multiple of c, so that the row
  // bits from a on are the same throughout the block.
  const uint64_t a = static_cast<uint64_t>(__builtin_ctzll(c));
  const uint64_t m = e.point.size();
  const uint64_t low_coords = std::min(a, m);
  B256 factor = e.scale;
  for (uint64_t k = low_coords; k < m; ++k) {
    const bool bit = k < 64 && ((base >> k) & 1) != 0;
    factor *= bit ? e.point[k] : B256::one() + e.point[k];
  }
  std::vector<B256> table{B256::one()};
  table.reserve(uint64_t{1} << low_coords);
  // Each coordinate p doubles the table: entry x becomes x * p in the upper half and x + x * p = x
  // * (1 + p) in the lower, for one multiplication. From {1}, the first step gives {1 + p, p}.
  for (uint64_t k = 0; k < low_coords; ++k) {
    const size_t half = table.size();
    table.resize(2 * half);
    for (size_t j = 0; j < half; ++j) {
      table[half + j] = table[j] * e.point[k];
      table[j] += table[half + j];
    }
  }
  const uint64_t period = table.size();
  s = s2 = B256::zero();
  // Row bits beyond the point's coordinates do not affect the table: with c = 8 and one coordinate
  // the period is 2, and the table is used at offsets 0, 2, 4 and 6.
  for (uint64_t off = 0; off < c; off += period) {
    if (pw.w2.empty()) {
      s += dot_b256(table.data(), pw.w.data() + off, period);
    } else {
      B256 x, y;
      dot2_b256(table.data(), pw.w.data() + off, pw.w2.data() + off, period, x, y);
      s += x;
      s2 += y;
    }
  }
  // The factor is common to all rows of the block, so it is applied once to the finished sums.
  s *= factor;
  s2 *= factor;
}

B256 weight_sum(std::span<const B256> w) {
  B256 s;
  for (const B256& x : w) s += x;
  return s;
}

// S (and S') of rows base .. base + c - 1 for weights pw.
B256Pair pass_sums(const P& g, uint64_t base, const PassWeights& pw) {
  const uint64_t c = pw.w.size();
  const bool two = !pw.w2.empty();
  B256 s, s2;
  switch (values_of(g)) {
    case Values::Ext: {
      const bool next = g.kind() == P::Kind::ExtSliceNext;
      const B256* cells = next ? g.get_if<P::ExtSliceNext>()->cells : g.get_if<P::ExtSlice>()->cells;
      const uint64_t len = g.len();
      // Contiguous segments of the rows read: [row, row + n) of the data
      // against weights from offset j.
      auto segment = [&](uint64_t row, uint64_t j, uint64_t n) {
        if (n == 0) return;
        if (two) {
          B256 x, y;
          dot2_b256(cells + row, pw.w.data() + j, pw.w2.data() + j, n, x, y);
          s += x;
          s2 += y;
        } else {
          s += dot_b256(cells + row, pw.w.data() + j, n);
        }
      };
      if (!next) {
        segment(base, 0, base >= len ? 0 : std::min(c, len - base));
      } else {
        // Called only for its check: if the last row is in range, so are the others, and len - 1 -
        // base below cannot wrap.
        next_row(base + c - 1, len);  // every row of the block below len
        // Rows whose successor is simply the next cell. With len = 8, base = 4 and c = 4 there are
        // 3: cells 5 to 7 meet weights 0 to 2, then cell 0 meets weight 3.
        const uint64_t straight = std::min(c, len - 1 - base);
        segment(base + 1, 0, straight);
        if (straight < c) segment(0, straight, 1);
      }
      return {s, s2};
    }
    case Values::Field: {
      const ColumnSlice& col = cell_slice(g);
      // Rotated and ColumnNext wrap around, so all c rows carry a value; the other kinds are zero
      // from g.len() on and the sum can stop there.
      const bool zero_past = g.kind() != P::Kind::Rotated && g.kind() != P::Kind::ColumnNext;
      const uint64_t rows = zero_past ? std::min(c, g.len() > base ? g.len() - base : 0) : c;
      if (g.kind() == P::Kind::ColumnNext) next_row(base + c - 1, g.len());
      if (rows == 0) return {s, s2};
      // These cells need no lift, so they are summed where they lie, without a copy to wipe.
      if (g.kind() == P::Kind::Column && col.type == ColumnType::B128) {
        const B128* f = reinterpret_cast<const B128*>(cell_at(col, base));
        if (two)
          dot2_b128_b256(f, pw.w.data(), pw.w2.data(), rows, s, s2);
        else
          s = dot_b128_b256(f, pw.w.data(), rows);
        return {s, s2};
      }
      alignas(64) B128 run[kRun];
      for (uint64_t off = 0; off < rows; off += kRun) {
        const size_t n = static_cast<size_t>(std::min(kRun, rows - off));
        gather_field_run(g, base + off, n, run);
        if (two) {
          B256 x, y;
          dot2_b128_b256(run, pw.w.data() + off, pw.w2.data() + off, n, x, y);
          s += x;
          s2 += y;
        } else {
          s += dot_b128_b256(run, pw.w.data() + off, n);
        }
      }
      secure_wipe(run, sizeof run);
      return {s, s2};
    }
    case Values::Bits: {
      const uint64_t bytes = (c + 7) / 8;
      // Enough for 4096 rows; a longer block moves to the heap.
      alignas(64) uint8_t stack[512];
      std::vector<uint8_t> heap;
      uint8_t* packed = stack;
      if (bytes > sizeof stack) {
        heap.resize(bytes);
        packed = heap.data();
      }
      gather_bits(g, base, c, packed);
      static const detail::LowSubsetSums kNone;
      // The whole block goes in as one plane from group 0, with no row after it, hence the null.
      // The second sum is requested by its pointer alone; w2 itself is not passed.
      detail::add_plane_sums(pw.w, pw.sums != nullptr ? *pw.sums : kNone, 0, bytes, packed, nullptr, 1, &s,
                             two ? &s2 : nullptr);
      secure_wipe(packed, bytes);
      return {s, s2};
    }
    case Values::Eq:
      eq_block(*g.get_if<P::Eq>(), base, pw, s, s2);
      return {s, s2};
    case Values::LastRow: {
      const auto& v = *g.get_if<P::LastRowAffine>();
      // Each row has value 1, and the domain's last row has v.v added. So the sum is that of the
      // weights, plus v.v times one weight if the last row lies in this block.
      const uint64_t last = P::domain_rows(v.num_vars) - 1;
      s = weight_sum(pw.w);
      if (two) s2 = weight_sum(pw.w2);
      // The first test keeps the subtraction from wrapping. With 8 domain rows and c = 4, the
      // block at base 4 adds v.v * w[3] and the block at base 0 adds nothing.
      if (last >= base && last - base < c) {
        s += v.v * pw.w[last - base];
        if (two) s2 += v.v * pw.w2[last - base];
      }
      return {s, s2};
    }
  }
  return {s, s2};
}

}  // namespace

const detail::LowSubsetSums& PointWeights::low_sums() const {
  // Built on first use, so sources without bit values never pay for it. call_once lets concurrent
  // tasks share one PointWeights: one builds while the others wait.
  std::call_once(once_, [&] { sums_ = detail::LowSubsetSums::build(split_.low); });
  return sums_;
}

B256 evaluate_source_chunk(const BlockState& block, std::span<const B256Pair> pairs, std::span<const B256> flat) {
  if (block.source == nullptr) internal_fault("evaluate_source_chunk: no source");
  // The pair count is half the rows, rounded up: 5 weights go with 3 pairs. The sum itself reads
  // flat.
  if (flat.size() != block.rows || pairs.size() != (flat.size() + 1) / 2)
    internal_fault("evaluate_source_chunk: weight tables of another length than the block");
  // An empty block must stop here, since eq_block takes the trailing zero count of the row count,
  // which is undefined for 0.
  if (block.rows == 0) return B256::zero();
  return pass_sums(*block.source, block.first_row, {flat, {}, nullptr}).first;
}

B256Pair block_sums(const PolyVariant& g, const PointWeights& w, uint64_t block, bool next) {
  const SplitEqWeights& split = w.split();
  const uint64_t c = split.low.size();
  if (c == 0) return {};
  check_index(block, split.high.size());
  const bool bits = values_of(g) == Values::Bits;
  // Leaving the second span empty is what turns S' off; the result's second entry is then zero.
  const PassWeights pw{split.low, next ? std::span<const B256>(split.low_shifted) : std::span<const B256>(),
                       bits ? &w.low_sums() : nullptr};
  // Blocks are c rows each, so with c = 64 block 3 starts at row 192.
  return pass_sums(g, block * c, pw);
}

B256 source_row_value(const PolyVariant& g, uint64_t t) {
  // Weighting these values and adding them over a block must give the S of pass_sums, including
  // its zero rows and wraparound.
  switch (values_of(g)) {
    case Values::Ext: {
      if (const auto* e = g.get_if<P::ExtSlice>()) return t < e->len ? e->cells[t] : B256::zero();
      const auto* e = g.get_if<P::ExtSliceNext>();
      return e->cells[next_row(t, e->len)];
    }
    case Values::Field: {
      B128 v;
      gather_field_run(g, t, 1, &v);
      return B256::from_b128(v);
    }
    case Values::Bits:
      return bit_at(g, t) ? B256::one() : B256::zero();
    case Values::Eq:
      return eq_at(*g.get_if<P::Eq>(), t);
    case Values::LastRow: {
      const auto& v = *g.get_if<P::LastRowAffine>();
      // Agrees with the closed form in pass_sums: 1 everywhere, 1 + v.v on the domain's last row.
      return t == P::domain_rows(v.num_vars) - 1 ? B256::one() + v.v : B256::one();
    }
  }
  return B256::zero();
}

}  // namespace morvat
