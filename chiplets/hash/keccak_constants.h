#pragma once

// The Keccak-f[1600] tables: the rho rotation offsets r[x][y] (x the column,
// y the row index of a lane), stored at 5x + y, and the iota round constants.

#include <array>
#include <cstdint>

namespace morvat {

inline constexpr std::array<uint8_t, 25> kKeccakRotation = {
    0,  36, 3,  41, 18,  // x = 0, y = 0 .. 4
    1,  44, 10, 45, 2,   // x = 1
    62, 6,  43, 15, 61,  // x = 2
    28, 55, 25, 21, 56,  // x = 3
    27, 20, 39, 8,  14,  // x = 4
};

inline constexpr std::array<uint64_t, 24> kKeccakRoundConstants = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808aull, 0x8000000080008000ull,
    0x000000000000808bull, 0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull,
    0x000000000000008aull, 0x0000000000000088ull, 0x0000000080008009ull, 0x000000008000000aull,
    0x000000008000808bull, 0x800000000000008bull, 0x8000000000008089ull, 0x8000000000008003ull,
    0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800aull, 0x800000008000000aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull,
};

inline constexpr unsigned keccak_rotation(unsigned x, unsigned y) { return kKeccakRotation[5 * (x % 5) + (y % 5)]; }

// The largest number of rounds whose constant sets one bit (bit 15).
inline constexpr unsigned kKeccakMaxRoundsPerBit = 15;

}  // namespace morvat
