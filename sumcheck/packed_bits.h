#pragma once

// Tower coordinates of packed cells. Coordinate j of a B8 .. B64 cell is bit j
// of the tower form of its B128 image; the image of a w-bit cell has no tower
// coordinate at or above w. mask_w[j] selects the cell bits whose parity is
// coordinate j. The coordinate word of a cell (all its coordinates at once,
// bit j = coordinate j) is linear in the cell, so it is the XOR of per-byte
// table entries.

#include <array>
#include <cstdint>

#include "program/column_type.h"

namespace morvat {

// Bit k of mask_w[j] is tower coordinate j of the embedded x^k.
extern const std::array<uint8_t, 8> B8_TOWER_MASKS;
extern const std::array<uint16_t, 16> B16_TOWER_MASKS;
extern const std::array<uint32_t, 32> B32_TOWER_MASKS;
extern const std::array<uint64_t, 64> B64_TOWER_MASKS;

namespace detail {
// Entry 256 b + v of the width's table: the coordinate word of the cell whose
// byte b is v and whose other bytes are zero.
extern const std::array<uint64_t, 256> kCoordinateBytesB8;
extern const std::array<uint64_t, 512> kCoordinateBytesB16;
extern const std::array<uint64_t, 1024> kCoordinateBytesB32;
extern const std::array<uint64_t, 2048> kCoordinateBytesB64;
}  // namespace detail

// The packed widths by their code 0 .. 3 (B8, B16, B32, B64).
constexpr unsigned packed_width_code(ColumnType t) { return static_cast<unsigned>(t) - 1; }
constexpr unsigned packed_cell_bytes(unsigned width_code) { return 1u << width_code; }

// The coordinate word of a cell of 2^code bytes (code 0 .. 3).
template <unsigned Code>
inline uint64_t coordinate_word(uint64_t v) {
  if constexpr (Code == 0) {
    return detail::kCoordinateBytesB8[v & 0xff];
  } else {
    const uint64_t* table = Code == 1   ? detail::kCoordinateBytesB16.data()
                            : Code == 2 ? detail::kCoordinateBytesB32.data()
                                        : detail::kCoordinateBytesB64.data();
    uint64_t c = 0;
#pragma GCC unroll 8
    for (unsigned b = 0; b < (1u << Code); ++b) c ^= table[256 * b + ((v >> (8 * b)) & 0xff)];
    return c;
  }
}

inline uint64_t coordinate_word(unsigned width_code, uint64_t v) {
  switch (width_code) {
    case 0:
      return coordinate_word<0>(v);
    case 1:
      return coordinate_word<1>(v);
    case 2:
      return coordinate_word<2>(v);
    default:
      return coordinate_word<3>(v);
  }
}

// Coordinate j (below the width) of a cell, as the parity under mask j.
inline unsigned tower_coordinate(unsigned width_code, uint64_t v, unsigned j) {
  uint64_t m;
  switch (width_code) {
    case 0:
      m = B8_TOWER_MASKS[j];
      break;
    case 1:
      m = B16_TOWER_MASKS[j];
      break;
    case 2:
      m = B32_TOWER_MASKS[j];
      break;
    default:
      m = B64_TOWER_MASKS[j];
      break;
  }
  return static_cast<unsigned>(__builtin_parityll(v & m));
}

}  // namespace morvat
