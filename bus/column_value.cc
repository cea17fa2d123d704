/*
 * Reads a table's column sources one row at a time and keeps no state between calls. poly_value_at
 * picks the rule for the source's kind: kinds backed by typed cells go through slice_word or
 * slice_cell_b128, which handle the cell width and check the row, while Eq and LastRowAffine are
 * computed from the row index and the source's parameters. The result is always a B256, whatever
 * the width of the cell.
 */
#include "bus/column_value.h"

#include <cstring>

#include "field/subfield_embedding.h"
#include "platform/internal_fault.h"

namespace morvat {

uint64_t slice_word(const ColumnSlice& slice, uint64_t row) {
  check_index(row, slice.len);
  const uint8_t* p = static_cast<const uint8_t*>(slice.data) + row * cell_bytes(slice.type);
  switch (slice.type) {
    case ColumnType::Bit:
    case ColumnType::B8:
      // A Bit cell comes back as its whole byte, so callers test it against zero instead of using
      // it as 0 or 1.
      return p[0];
    case ColumnType::B16: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case ColumnType::B32: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case ColumnType::B64: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
    case ColumnType::B128:
      break;
  }
  internal_fault("slice_word: a B128 cell is not a word");
}

B128 slice_cell_b128(const ColumnSlice& slice, uint64_t row) {
  if (slice.type == ColumnType::B128) {
    // This path never reaches slice_word, so it needs its own row check.
    check_index(row, slice.len);
    B128 v;
    std::memcpy(&v, static_cast<const uint8_t*>(slice.data) + 16 * row, 16);
    return v;
  }
  const uint64_t w = slice_word(slice, row);
  switch (slice.type) {
    case ColumnType::Bit:
      return {w != 0, 0};
    case ColumnType::B8:
      return embed_b8_cell(static_cast<uint8_t>(w));
    case ColumnType::B16:
      return embed_b16_cell(static_cast<uint16_t>(w));
    case ColumnType::B32:
      return embed_b32_cell(static_cast<uint32_t>(w));
    default:
      return embed_b64_cell(w);
  }
}

uint64_t packed_bit_of(ColumnType width, uint64_t cell, uint32_t bit) {
  // Bit numbers count in the tower form, so the cell is converted before the shift.
  return (packed_cell_to_tower(static_cast<unsigned>(packed_bits(width)), cell) >> bit) & 1;
}

namespace {

B256 lift(B128 v) { return B256::from_b128(v); }
B256 bit_value(uint64_t b) { return b ? B256::one() : B256::zero(); }

uint64_t next_row(uint64_t row, uint64_t len) {
  if (len == 0) internal_fault("next-row read of an empty source");
  // The last row's successor is row 0: with len 4, row 3 gives 0.
  return row + 1 == len ? 0 : row + 1;
}

}  // namespace

B256 poly_value_at(const PolyVariant& source, uint64_t row) {
  switch (source.kind()) {
    case PolyVariant::Kind::ExtSlice: {
      const auto& s = *source.get_if<PolyVariant::ExtSlice>();
      check_index(row, s.len);
      return s.cells[row];
    }
    case PolyVariant::Kind::ExtSliceNext: {
      const auto& s = *source.get_if<PolyVariant::ExtSliceNext>();
      // The row itself is checked before stepping, since cells is indexed directly and next_row
      // only wraps at len - 1.
      check_index(row, s.len);
      return s.cells[next_row(row, s.len)];
    }
    case PolyVariant::Kind::Eq: {
      const auto& e = *source.get_if<PolyVariant::Eq>();
      check_index(row, source.len());
      B256 acc = e.scale;
      // Bit j of the row selects the factor for coordinate j: the coordinate when set, one plus it
      // when clear. Row 2 of a two-coordinate point gives scale * (1 + point[0]) * point[1].
      for (size_t j = 0; j < e.point.size(); ++j)
        acc = acc * (((row >> j) & 1) ? e.point[j] : e.point[j] + B256::one());
      return acc;
    }
    case PolyVariant::Kind::PackedBit: {
      const auto& p = *source.get_if<PolyVariant::PackedBit>();
      return bit_value(packed_bit_of(p.column.type, slice_word(p.column, row), p.bit));
    }
    case PolyVariant::Kind::BitSum: {
      const auto& b = *source.get_if<PolyVariant::BitSum>();
      uint64_t x = 0;
      // Each byte becomes 0 or 1 before the XOR; bytes 1 and 2 must cancel to 0, whereas their raw
      // XOR is 3.
      for (const ColumnSlice& c : b.columns) x ^= slice_word(c, row) != 0;
      return bit_value(x);
    }
    case PolyVariant::Kind::LastRowAffine: {
      const auto& l = *source.get_if<PolyVariant::LastRowAffine>();
      const uint64_t rows = PolyVariant::domain_rows(l.num_vars);
      check_index(row, rows);
      return row == rows - 1 ? B256::one() + l.v : B256::one();
    }
    case PolyVariant::Kind::Gathered: {
      const auto& g = *source.get_if<PolyVariant::Gathered>();
      check_index(row, g.index_len);
      return lift(slice_cell_b128(g.data, g.index[row]));
    }
    case PolyVariant::Kind::Strided: {
      const auto& s = *source.get_if<PolyVariant::Strided>();
      check_index(row, s.rows);
      // offset + row * stride, refused where it wraps.
      uint64_t at;
      // A wrapped product or sum could land back inside the data and return the wrong cell. An
      // unwrapped position is still checked by the cell read: stride 4, offset 1, row 3 reads cell
      // 13.
      if (__builtin_mul_overflow(row, s.stride, &at) || __builtin_add_overflow(at, s.offset, &at))
        internal_fault("strided read past the end of its data");
      return lift(slice_cell_b128(s.data, at));
    }
    case PolyVariant::Kind::Rotated: {
      const auto& r = *source.get_if<PolyVariant::Rotated>();
      check_index(row, r.data.len);
      // The mask acts as a modulus only for a power-of-two length: with len 8 and offset 3, row 6
      // reads cell 1.
      return lift(slice_cell_b128(r.data, (row + r.offset) & (r.data.len - 1)));
    }
    case PolyVariant::Kind::Column:
      return lift(slice_cell_b128(source.get_if<PolyVariant::Column>()->column, row));
    case PolyVariant::Kind::ColumnNext: {
      const ColumnSlice& c = source.get_if<PolyVariant::ColumnNext>()->column;
      check_index(row, c.len);
      return lift(slice_cell_b128(c, next_row(row, c.len)));
    }
    case PolyVariant::Kind::PackedBitNext: {
      const auto& p = *source.get_if<PolyVariant::PackedBitNext>();
      check_index(row, p.column.len);
      return bit_value(packed_bit_of(p.column.type, slice_word(p.column, next_row(row, p.column.len)), p.bit));
    }
    case PolyVariant::Kind::LinearCombination:
      break;
  }
  internal_fault("a linear combination is not a table column");
}

}  // namespace morvat
