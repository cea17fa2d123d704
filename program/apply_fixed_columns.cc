/*
 * Overwrites entries of a caller's array of column sources with closed-form polynomials, in one
 * pass over the fixed columns in list order, so if two marker entries name one column the later
 * one stands.
 */
#include "program/apply_fixed_columns.h"

#include <vector>

#include "platform/internal_fault.h"

namespace morvat {

Status apply_fixed_columns(std::span<PolyVariant> sources, uint64_t num_vars, uint64_t width,
                           std::span<const FixedColumn> fixed_columns) {
  for (const FixedColumn& f : fixed_columns) {
    if (f.col_idx >= width) return ProverError::protocol("prover", "fixed column col_idx out of trace_width");
    std::vector<B256> point;
    switch (f.shape.code()) {
      case FixedShapeKind::Code::LastRow:
        check_index(f.col_idx, sources.size());
        sources[f.col_idx] = PolyVariant::last_row_affine(num_vars, B256::one());
        continue;
      case FixedShapeKind::Code::FirstRow:
        point.assign(num_vars, B256::zero());
        break;
      case FixedShapeKind::Code::Custom: {
        const auto& bits = f.shape.get_if<FixedShapeKind::Custom>()->bits;
        if (bits.size() != num_vars) return ProverError::protocol("prover", "fixed Custom bit width != num_vars");
        point.reserve(bits.size());
        // Decoding has held every bit to 0 or 1; any other byte reads as 1.
        for (uint8_t b : bits) point.push_back(b != 0 ? B256::one() : B256::zero());
        break;
      }
      default:
        continue;
    }
    // Reached by FirstRow and Custom alone, each with a point of num_vars coordinates; Custom bits
    // {1, 0} give (one, zero). The span's length is a separate argument from width, so the index
    // is checked against it too.
    check_index(f.col_idx, sources.size());
    sources[f.col_idx] = PolyVariant::eq(B256::one(), std::move(point));
  }
  return {};
}

}  // namespace morvat
