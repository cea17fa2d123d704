#include "skip/column_cells.h"

#include <algorithm>
#include <cstring>

#include <tmmintrin.h>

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

// The tower map of B32 by nibbles as shuffle tables: table[n][o][v] is byte o
// of the tower form of nibble value v at nibble n.
struct B32TowerNibbles {
  alignas(16) uint8_t table[8][4][16];
  B32TowerNibbles() {
    for (unsigned n = 0; n < 8; ++n)
      for (unsigned v = 0; v < 16; ++v) {
        const uint32_t t = b32_to_tower(v << (4 * n));
        for (unsigned o = 0; o < 4; ++o) table[n][o][v] = static_cast<uint8_t>(t >> (8 * o));
      }
  }
};

const B32TowerNibbles& b32_tower_nibbles() {
  static const B32TowerNibbles t;
  return t;
}

// Tower coordinates of n B32 cells, sixteen at a time: the cells' bytes
// gathered into four planes (plane b: byte b of each cell), each output plane
// the sum of one shuffle per input nibble (no memory index depends on a
// cell), then the planes spread back into cells.
void b32_cells_to_tower(const uint8_t* cells, uint64_t n, uint64_t* out) {
  const B32TowerNibbles& tn = b32_tower_nibbles();
  const __m128i nib = _mm_set1_epi8(0x0f);
  // Within a 16-byte load of four cells: byte b of each cell, in cell order.
  const __m128i gather = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i q[4];
    for (unsigned g = 0; g < 4; ++g)
      q[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + 4 * i + 16 * g)), gather);
    // q[g] dword b: byte b of cells 4g .. 4g + 3; plane b takes dword b of each.
    const __m128i t0 = _mm_unpacklo_epi32(q[0], q[1]), t1 = _mm_unpackhi_epi32(q[0], q[1]);
    const __m128i t2 = _mm_unpacklo_epi32(q[2], q[3]), t3 = _mm_unpackhi_epi32(q[2], q[3]);
    const __m128i plane[4] = {_mm_unpacklo_epi64(t0, t2), _mm_unpackhi_epi64(t0, t2), _mm_unpacklo_epi64(t1, t3),
                              _mm_unpackhi_epi64(t1, t3)};
    __m128i o[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    for (unsigned b = 0; b < 4; ++b) {
      const __m128i lo = _mm_and_si128(plane[b], nib), hi = _mm_and_si128(_mm_srli_epi16(plane[b], 4), nib);
      for (unsigned k = 0; k < 4; ++k) {
        o[k] = _mm_xor_si128(o[k], _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(tn.table[2 * b][k])), lo));
        o[k] = _mm_xor_si128(o[k], _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(tn.table[2 * b + 1][k])), hi));
      }
    }
    // Planes back to cells: bytes 0, 1 then 2, 3 of each cell side by side.
    const __m128i l01 = _mm_unpacklo_epi8(o[0], o[1]), h01 = _mm_unpackhi_epi8(o[0], o[1]);
    const __m128i l23 = _mm_unpacklo_epi8(o[2], o[3]), h23 = _mm_unpackhi_epi8(o[2], o[3]);
    const __m128i c[4] = {_mm_unpacklo_epi16(l01, l23), _mm_unpackhi_epi16(l01, l23), _mm_unpacklo_epi16(h01, h23),
                          _mm_unpackhi_epi16(h01, h23)};
    const __m128i zero = _mm_setzero_si128();
    for (unsigned g = 0; g < 4; ++g) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4 * g), _mm_unpacklo_epi32(c[g], zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4 * g + 2), _mm_unpackhi_epi32(c[g], zero));
    }
  }
  for (; i < n; ++i) {
    uint32_t v;
    std::memcpy(&v, cells + 4 * i, 4);
    out[i] = b32_to_tower(v);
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
