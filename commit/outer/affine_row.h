#pragma once

// Affine rows of the outer statement. A row holds when
//   sum coefficient * wire + constant + sum coefficient * value = 0
// (characteristic 2: no subtraction), the wires being secret (plain wires are
// pad entries, product slots are the x, y, z of multiplication wires) and the
// values public (a table's shipped claims). Rows are folded straight into
// the statement's weight rows, so only short ones are ever built.

#include <cstdint>
#include <vector>

#include "commit/wire_term.h"
#include "field/binary_field.h"

namespace morvat {

// A public value of the row: index into a table's shipped values.
struct ValueTerm {
  uint32_t index = 0;
  B256 coefficient;
  friend bool operator==(const ValueTerm&, const ValueTerm&) = default;
};

struct AffineRow {
  B256 constant;
  std::vector<WireTerm> wires;
  std::vector<ValueTerm> values;

  // Constant and every coefficient times the factor.
  static AffineRow scaled(const AffineRow& row, const B256& factor);
  // The row plus 1 times slot x (0) or y (1) of product `product`.
  static AffineRow with_product_term(const AffineRow& row, uint32_t product, uint8_t slot);
  // The terms of both, constants added.
  static AffineRow add(const AffineRow& a, const AffineRow& b);

  friend bool operator==(const AffineRow&, const AffineRow&) = default;
};

// Variable locations, one u64: bit 0 the kind (0 plain wire, 1 product), bits
// 8..15 the product slot (0 x, 1 y, 2 z), bits 16..31 a field carried along,
// bits 32..63 the wire or product index.
inline constexpr uint64_t var_location(uint8_t kind, uint8_t slot, uint64_t index, uint16_t field = 0) {
  return uint64_t{kind} | (uint64_t{slot} << 8) | (uint64_t{field} << 16) | (index << 32);
}
inline constexpr uint8_t location_kind(uint64_t key) { return static_cast<uint8_t>(key & 1); }
inline constexpr uint8_t location_slot(uint64_t key) { return static_cast<uint8_t>(key >> 8); }
inline constexpr uint64_t location_index(uint64_t key) { return key >> 32; }

// The term's location, a product's index moved by the product base.
inline constexpr uint64_t var_location(const WireTerm& t, uint64_t product_base) {
  return var_location(t.kind, t.slot, t.index + (t.kind != 0 ? product_base : 0));
}

}  // namespace morvat
