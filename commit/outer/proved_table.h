#pragma once

// What the outer statement of one table reads from that table's proof: the
// per-table prover fills one record per table and the outer statement builds
// the table's part from it (zero knowledge only). Every list of hidden values
// is paired with the first pad entry that hides it, so the statement can name
// each secret part as a pad wire: value i of a list with base b is hidden by
// pad entry b + i.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bus/rank_clock.h"
#include "commit/outer/table_outer_part.h"
#include "field/binary_field.h"
#include "program/boundary_constraint.h"
#include "program/constraint_ast.h"
#include "program/fixed_column.h"
#include "program/permutation_check.h"
#include "program/ring_switch_plan.h"
#include "skip/skip_plan.h"

namespace morvat {

struct ProvedTable {
  B256 final_value;                   // tower form: absorbed as "final_val"
  B256 alpha;                         // polynomial form
  std::vector<B256> zerocheck_point;  // polynomial form, "r_zerocheck"
  std::vector<B256> sumcheck_point;   // polynomial form, the skip challenge first
  // First pad entries of the hidden LogUp claims, of the skip and round
  // polynomials' values, of the hidden LogUp helper evaluations, and of the
  // hidden claimed values. 0 without a pad.
  uint32_t logup_sum_base = 0;
  uint32_t round_wire_base = 0;
  uint32_t plane_wire_base = 0;
  uint32_t column_base = 0;
  std::vector<B256> logup_sums;    // tower form: one per helper slot, as absorbed
  std::vector<B256> plane_values;  // tower form: two per helper slot, as absorbed
  TableProofShape shape;
  // Polynomial form, hidden: one per claim slot, then one per next-row slot.
  std::vector<B256> claimed_values;
  std::vector<PackingEntry> packing;
  std::vector<NextRowSlot> next_row_slots;  // one per claim slot
  // What bus endpoint evaluation reads of the table: its rank clocks.
  TableRankClocks bus_eval_inputs;
  // Views of the table's definition and of the program's public inputs (tower
  // form); the program outlives the record.
  const ConstraintAst* ast = nullptr;
  std::span<const PermutationCheck> endpoints;
  std::span<const FixedColumn> fixed_columns;
  std::span<const BoundaryConstraint> boundary_constraints;
  std::span<const B256> public_inputs;
};

// The plan's claim slots that ship a next-row claim, numbered in slot order.
std::vector<NextRowSlot> table_next_row_slots(const RingSwitchPlan& plan);

// One entry per whole-column copy whose column shares its committed packed
// column: the copy's slot, the first slot of the column's bits in the unit it
// is packed into, and its width.
std::vector<PackingEntry> table_packing_entries(const RingSwitchPlan& plan);

}  // namespace morvat
