#pragma once

// The facts about one table that the commitment layout, the soundness budget,
// the univariate skip and the table provers size themselves by, computed
// before any proving together with the checks of the table's constraint
// arena; and the table's ring-switch plan built from the same facts.

#include <cstdint>
#include <span>

#include "platform/prover_error.h"
#include "platform/result.h"
#include "program/chiplet_def.h"
#include "program/column_type.h"
#include "program/constraint_ast.h"
#include "program/permutation_check.h"
#include "program/program.h"
#include "program/ring_switch_plan.h"
#include "program/virtual_expander.h"

namespace morvat {

// The parts of a table definition its shape reads.
struct TableShapeInput {
  const ConstraintAst* ast = nullptr;
  std::span<const ColumnType> column_layout;  // physical
  // The layout the cells are checked against: the main table's
  // virtual_column_layout, a chiplet's effective virtual layout.
  std::span<const ColumnType> layout;
  const VirtualExpander* expander = nullptr;  // none without an expander
  uint64_t num_columns = 0;
  uint64_t boundary_count = 0;
  std::span<const PermutationCheck> endpoints;
};

struct TableShape {
  uint64_t num_vars = 0;  // filled in by the table prover
  uint64_t num_columns = 0;
  // Sumcheck degree of the zerocheck: arena degree + 1, at least 2 with a
  // boundary constraint, at least 3 with a bus endpoint.
  uint64_t degree = 0;
  uint64_t helper_slots = 0;
  uint64_t helper_planes = 2;  // committed B128 columns per helper slot
  uint64_t helper_lanes = 0;
  uint64_t mul_nodes = 0;  // Mul nodes reachable from the roots
  // Filled in by the table prover when it completes the shape.
  uint64_t mask_columns = 0;
  uint64_t extra_claims = 0;
  bool plan_flag = false;  // the ring-switch plan's one-byte flag
  bool narrow = false;     // the plan has a unit that is not B128
  // Some Cell reads a non-Bit column (or one past the layout), or some
  // constant or scalar lies outside the B8 subfield: no 8-bit skip lane.
  bool wide = false;

  friend bool operator==(const TableShape&, const TableShape&) = default;

  // In order, first failure returned: arena order, roots, the degree bound,
  // the width, the lowering's term budget, the next-row cells, the
  // ring-switch plan.
  static Result<TableShape> compute(const TableShapeInput& table);
  static Result<TableShape> compute(const Program& table);
  static Result<TableShape> compute(const ChipletDef& table);
};

TableShapeInput table_shape_input(const Program& table);
TableShapeInput table_shape_input(const ChipletDef& table);

// The table's plan for the proof: its next-row cells over shape.num_columns,
// zero knowledge as configured and helper_slots x helper_planes extra B128
// helper columns.
Result<RingSwitchPlan> table_ring_switch_plan(const ChipletDef& table, const ConstraintAst& ast,
                                              const TableShape& shape, bool zero_knowledge);
Result<RingSwitchPlan> table_ring_switch_plan(const Program& table, const ConstraintAst& ast,
                                              const TableShape& shape, bool zero_knowledge);

}  // namespace morvat
