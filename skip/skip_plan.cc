#include "skip/skip_plan.h"

#include <algorithm>

namespace morvat {

TableProofShape table_proof_shape(const TableShape& shape, const FoldTableFacts& table) {
  TableProofShape out;
  out.num_vars = table.num_vars;
  out.num_columns = shape.num_columns;
  out.degree = shape.degree;
  out.helper_groups = shape.helper_slots;
  out.helper_planes = shape.helper_planes;
  out.helper_lanes = shape.helper_lanes;
  out.mul_nodes = shape.mul_nodes;
  out.mask_columns = table.mask_columns;
  out.extra_claims = table.extra_claims;
  out.bit_plane_claims = table.bit_plane_claims;
  out.narrow_columns =
      std::any_of(table.column_types.begin(), table.column_types.end(), [](ColumnType t) { return t != ColumnType::B128; });
  out.force_b16_lanes = shape.wide;
  return out;
}

SkipPlan choose_skip(const TableProofShape& shape) {
  const uint64_t n = shape.num_vars;
  const uint64_t d = shape.degree;
  // Below these heights the k ordinary rounds cost less than the extension.
  if ((d <= 4 && n < 9) || (d >= 5 && n < 12)) return {};
  if (d == 0) return {};
  const uint64_t log_d = skip_ceil_log2(d);
  // d <= 15 bounds every product below; a larger d fails the lane tests.
  if (!shape.force_b16_lanes) {
    const uint64_t k8 = std::min<uint64_t>(n / 2, 6);
    if (d <= (uint64_t{256} >> k8) && k8 + log_d <= 8) return {k8, d, SkipLane::B8};
  }
  const uint64_t k16 = std::min<uint64_t>(n / 2, 7);
  if (d <= (uint64_t{65536} >> k16) && k16 + log_d <= 16) return {k16, d, SkipLane::B16};
  return {};
}

uint64_t zerocheck_scalar_count(const TableProofShape& shape) {
  const SkipPlan plan = choose_skip(shape);
  const uint64_t n = shape.num_vars;
  const uint64_t d = shape.degree;
  const uint64_t skip_points = plan.d << plan.k;
  const uint64_t skip_values = skip_points == 0 ? 0 : skip_points - 1;
  const uint64_t c = shape.num_columns + shape.mask_columns +
                     (shape.bit_plane_claims && shape.mask_columns > 0 ? 128 : 0) +
                     shape.helper_groups * shape.helper_planes + (shape.helper_groups > 0 ? shape.mask_columns : 0);
  return d * (n - plan.k) + skip_values + c + shape.extra_claims + shape.helper_groups +
         shape.helper_groups * shape.helper_planes;
}

}  // namespace morvat
