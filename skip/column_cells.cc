#include "skip/column_cells.h"

#include <algorithm>
#include <cstring>

#include <emmintrin.h>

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

namespace {

// Tower coordinates of n B32 cells, four at a time with the constant-time
// masks of the single-cell form.
void b32_cells_to_tower(const uint8_t* cells, uint64_t n, uint64_t* out) {
  uint64_t i = 0;
  const __m128i one = _mm_set1_epi32(1), zero = _mm_setzero_si128();
  for (; i + 4 <= n; i += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + 4 * i));
    __m128i acc = zero;
    for (unsigned b = 0; b < 32; ++b) {
      const __m128i mask = _mm_sub_epi32(zero, _mm_and_si128(v, one));
      acc = _mm_xor_si128(acc, _mm_and_si128(mask, _mm_set1_epi32(static_cast<int>(B32_TO_TOWER[b]))));
      v = _mm_srli_epi32(v, 1);
    }
    alignas(16) uint32_t t[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(t), acc);
    for (unsigned j = 0; j < 4; ++j) out[i + j] = t[j];
  }
  for (; i < n; ++i) {
    uint32_t c;
    std::memcpy(&c, cells + 4 * i, 4);
    out[i] = b32_to_tower(c);
  }
}

}  // namespace

bool column_cells_at(const PolyVariant& source, uint64_t first, uint64_t count, uint64_t* out) {
  const ColumnSlice* column = nullptr;
  bool next = false;
  if (const auto* p = source.get_if<PolyVariant::PackedBit>()) column = &p->column;
  if (const auto* p = source.get_if<PolyVariant::PackedBitNext>()) column = &p->column, next = true;
  if (column == nullptr || !is_packed_type(column->type)) return false;
  const uint64_t len = column->len;
  if (first > len || count > len - first) return false;
  // Runs of consecutive cells: [at, at + run) of the column; the next-row
  // form wraps once at the end.
  uint64_t done = 0;
  while (done < count) {
    const uint64_t row = first + done;
    const uint64_t at = next ? (row + 1 == len ? 0 : row + 1) : row;
    const uint64_t run = std::min(count - done, len - at);
    if (column->type == ColumnType::B32) {
      b32_cells_to_tower(static_cast<const uint8_t*>(column->data) + 4 * at, run, out + done);
    } else {
      for (uint64_t i = 0; i < run; ++i) out[done + i] = packed_cell_to_tower(column->type, column_word_at(*column, at + i));
    }
    done += run;
  }
  return true;
}

}  // namespace morvat
