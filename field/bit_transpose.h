#pragma once

// Bit transposes of the packed-bit paths: rows of bits become bit planes.

#include <cstdint>

namespace morvat::detail {

// 8 x 8 bits of a word whose byte i is row i: byte j bit i of the result is
// bit j of row i. Its own inverse.
inline uint64_t bit_transpose8x8(uint64_t x) {
  uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  x ^= t ^ (t << 28);
  return x;
}

}  // namespace morvat::detail
