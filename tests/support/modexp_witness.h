#pragma once

// A test-only Modexp trace: one 2048-bit base^65537 mod modulus over 1,024
// rows, written from the chiplet's row schedule with a bignum of its own
// (schoolbook products, bit-by-bit division) and exponent forms g^v from a
// window table of g's powers, g = 0xaef934345955030bd0a171addd49a6f4 in the
// polynomial basis. Independent of the chiplet's code.
//
// Cell encoding: a limb or word cell holds the element whose tower
// coordinates are the integer's bits; an exponent-form cell holds g^v in the
// polynomial basis; Bit cells hold 0 or 1.

#include <array>
#include <cstdint>
#include <vector>

#include "field/binary_field.h"
#include "program/column_trace.h"

namespace morvat::test {

using Limbs2048 = std::array<uint32_t, 64>;  // limb 0 least significant

struct ModexpWitness {
  Limbs2048 base{}, modulus{}, result{};
  // One buffer per physical column (3,446), 1,024 cells each.
  std::vector<std::vector<uint8_t>> cells;
  std::vector<uint8_t> types;  // ColumnType codes

  // Borrowed views, in physical column order.
  std::vector<TraceColumn> columns() const;
};

// base < modulus, modulus > 1.
ModexpWitness modexp_witness(const Limbs2048& base, const Limbs2048& modulus);

// base^65537 mod modulus by the same bignum (square and multiply).
Limbs2048 modexp_65537(const Limbs2048& base, const Limbs2048& modulus);

}  // namespace morvat::test
