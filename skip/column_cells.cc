#include "skip/column_cells.h"

#include <cstring>

#include "field/tower_basis.h"
#include "platform/internal_fault.h"

namespace morvat {

uint64_t column_word_at(const ColumnSlice& column, uint64_t i) {
  if (i >= column.len) internal_fault("column_word_at: row past the column");
  const uint64_t bytes = cell_bytes(column.type);
  uint64_t v = 0;
  std::memcpy(&v, static_cast<const uint8_t*>(column.data) + i * bytes, bytes > 8 ? 8 : bytes);
  return v;
}

uint64_t packed_cell_to_tower(ColumnType type, uint64_t cell) {
  switch (type) {
    case ColumnType::B8:
      return b8_to_tower(static_cast<uint8_t>(cell));
    case ColumnType::B16:
      return b16_to_tower(static_cast<uint16_t>(cell));
    case ColumnType::B32:
      return b32_to_tower(static_cast<uint32_t>(cell));
    case ColumnType::B64:
      return b64_to_tower(cell);
    default:
      internal_fault("packed_cell_to_tower: not a packed column type");
  }
}

std::optional<uint64_t> column_cell_at(const PolyVariant& source, uint64_t row) {
  const ColumnSlice* column = nullptr;
  bool next = false;
  if (const auto* p = source.get_if<PolyVariant::PackedBit>()) column = &p->column;
  if (const auto* p = source.get_if<PolyVariant::PackedBitNext>()) column = &p->column, next = true;
  if (column == nullptr || !is_packed_type(column->type) || row >= column->len) return std::nullopt;
  const uint64_t at = next ? (row + 1 == column->len ? 0 : row + 1) : row;
  return packed_cell_to_tower(column->type, column_word_at(*column, at));
}

}  // namespace morvat
