/*
 * Finds the bit a source holds at a row by trying the bit-readable kinds in turn. The next kinds
 * pass row + 1 to the same helpers, which wrap it, so the last row reads row 0.
 */
#include "sumcheck/column_bit.h"

#include "platform/internal_fault.h"
#include "sumcheck/column_source.h"
#include "sumcheck/packed_bits.h"

namespace morvat {

namespace {

uint64_t wrap(uint64_t row, uint64_t len) {
  if (len == 0) [[unlikely]]
    check_index(0, 0);
  // The mask is a remainder only when len is a power of two: with len 8, row 8 reads row 0.
  return row & (len - 1);
}

unsigned packed_bit(const ColumnSlice& c, uint32_t bit, uint64_t row) {
  // The coordinate is checked before the cell is read and split.
  check_index(bit, packed_bits(c.type));
  return tower_coordinate(packed_width_code(c.type), packed_cell(c, wrap(row, c.len)), bit);
}

unsigned byte_bit(const ColumnSlice& c, uint64_t row) {
  return static_cast<const uint8_t*>(c.data)[wrap(row, c.len)] != 0;
}

}  // namespace

std::optional<unsigned> column_bit_at(std::span<const PolyVariant> sources, uint64_t index, uint64_t row) {
  if (index >= sources.size()) return std::nullopt;
  const PolyVariant& v = sources[index];
  if (const auto* c = v.get_if<PolyVariant::Column>(); c && c->column.type == ColumnType::Bit)
    return byte_bit(c->column, row);
  if (const auto* c = v.get_if<PolyVariant::ColumnNext>(); c && c->column.type == ColumnType::Bit)
    return byte_bit(c->column, row + 1);
  if (const auto* p = v.get_if<PolyVariant::PackedBit>()) return packed_bit(p->column, p->bit, row);
  if (const auto* p = v.get_if<PolyVariant::PackedBitNext>()) return packed_bit(p->column, p->bit, row + 1);
  return std::nullopt;
}

}  // namespace morvat
