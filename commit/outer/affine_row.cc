/*
 * Builds new affine rows by scaling a row, appending a product wire or joining two rows, leaving
 * the inputs unchanged.
 */
#include "commit/outer/affine_row.h"

namespace morvat {

AffineRow AffineRow::scaled(const AffineRow& row, const B256& factor) {
  AffineRow out;
  out.constant = row.constant * factor;
  out.wires.reserve(row.wires.size());
  for (const WireTerm& t : row.wires) out.wires.push_back({t.kind, t.slot, t.index, t.coefficient * factor});
  out.values.reserve(row.values.size());
  for (const ValueTerm& v : row.values) out.values.push_back({v.index, v.coefficient * factor});
  return out;
}

AffineRow AffineRow::with_product_term(const AffineRow& row, uint32_t product, uint8_t slot) {
  AffineRow out = row;
  out.wires.push_back({1, slot, product, B256::one()});
  return out;
}

// Terms are joined, not merged: a wire in both rows appears twice and its coefficients add up when
// the row is summed. Equal constants cancel to zero in characteristic 2.
AffineRow AffineRow::add(const AffineRow& a, const AffineRow& b) {
  AffineRow out = a;
  out.constant += b.constant;
  out.wires.insert(out.wires.end(), b.wires.begin(), b.wires.end());
  out.values.insert(out.values.end(), b.values.begin(), b.values.end());
  return out;
}

}  // namespace morvat
