#pragma once

// The columns of the Modexp chiplet: one 2048-bit modular exponentiation by
// 65537 per trace of 1,024 rows, 32 blocks of 32 rows, each block one modular
// multiplication acc * mul = q * modulus + out. Integers are 64 limbs of 32
// bits (limb 0 least significant); the row of phase m = row mod 32 handles
// the 64-bit word m (limbs 2m, 2m + 1). Side 0 is acc * mul, side 1 is
// q * modulus + out.
//
// Physical columns (3,446): words (2 B64, bits expanded), base, acc (64 B32
// each), mul, modulus (64 B32 each, expanded), out, gap (64 B32 each),
// sel_limbs (6 B32, expanded), digits (4 B32, expanded), carry_lo (8 B64,
// expanded), carry_hi (1 B64, expanded), seven single Bit columns, 32 phase
// Bit columns, and 3,002 B128 exponent-form columns. Virtual columns (8,553):
// the expanded bits, the plain and re-exposed values, the Bit columns, the
// B128 columns; ModexpLayout holds every position the circuit and the
// kernel use.

#include <array>
#include <cstdint>
#include <vector>

#include "field/lane_packing.h"
#include "program/column_type.h"

namespace morvat {

inline constexpr uint64_t kModexpRows = 1024;
inline constexpr uint64_t kModexpBlockRows = 32;
inline constexpr uint64_t kModexpLimbs = 64;
inline constexpr uint64_t kModexpPhysicalColumns = 3446;
inline constexpr uint64_t kModexpVirtualColumns = 8553;
inline constexpr uint64_t kModexpRoots = 3684;

// The physical column types the circuit must declare, and the start of each
// physical group (the single columns as groups of their own).
struct ModexpColumnTypes {
  std::vector<uint8_t> types;            // ColumnType codes, 3,446
  std::array<uint64_t, 68> group_starts;
};

ModexpColumnTypes modexp_column_layout();

// Positions (virtual columns) of every group of the circuit.
struct ModexpLayout {
  // The limb groups, in this order (mul and modulus through their B32 view).
  enum Limbs : size_t { kBase = 0, kAcc = 1, kMul = 2, kModulus = 3, kOut = 4, kGap = 5 };

  std::array<ColRange, 8> carry_exp;
  std::array<ColRange, 8> carry_shift;
  std::array<ColRange, 4> digit_exp;
  std::array<ColRange, 6> limbs;
  std::array<ColRange, 2> word_exp;
  std::array<ColRange, 2> word_sq;
  std::array<ColRange, 2> prod;
  std::array<ColRange, 2> colsum;
  std::array<ColRange, 2> colsum_high;
  std::array<ColRange, 6> sel_exp;
  std::array<ColRange, 2> word_bits;  // the 64 bits of words[0], of words[1]
  ColRange sel_limbs;                 // B32 view
  ColRange carry_hi_bits;             // the 64 bits of carry_hi
  ColRange phase;
  std::array<uint64_t, 2> carry_in_lo;
  std::array<uint64_t, 2> carry_in_hi;
  std::array<uint64_t, 2> carry_mid_lo;
  std::array<uint64_t, 2> carry_out_lo;
  std::array<uint64_t, 2> carry_mid_hi;
  std::array<uint64_t, 2> carry_out_hi;
  uint64_t acc_word = 0;  // B64 view of words[0]
  Packed mul;
  Packed modulus;
  Packed sel_limbs_bits;
  Packed digits;
  Packed carry_lo;
  uint64_t gap_carry_in = 0;
  uint64_t gap_carry_mid = 0;
  uint64_t init_row = 0;
  uint64_t block_end = 0;
  uint64_t block_link = 0;
  uint64_t mul_switch = 0;
  uint64_t emit = 0;

  // Y[k] of side k: mul for side 0, modulus for side 1 (their bits).
  const Packed& multiplier(size_t side) const { return side == 0 ? mul : modulus; }
  friend bool operator==(const ModexpLayout&, const ModexpLayout&) = default;
};

}  // namespace morvat
