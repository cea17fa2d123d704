#pragma once

// The decoded program: it describes the main table and owns the chiplet
// tables. Nothing in the model points back to its owner.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "program/boundary_constraint.h"
#include "program/chiplet_def.h"
#include "program/column_type.h"
#include "program/constraint_ast.h"
#include "program/fixed_column.h"
#include "program/inline_kernel_hint.h"
#include "program/permutation_check.h"
#include "program/virtual_expander.h"

namespace morvat {

struct Program {
  std::string name;
  // One type per physical column of the main trace.
  std::vector<ColumnType> column_layout;
  std::vector<ColumnType> virtual_column_layout;
  std::optional<VirtualExpander> virtual_expander;
  ConstraintAst constraint_ast;
  std::vector<BoundaryConstraint> boundary_constraints;
  std::vector<FixedColumn> fixed_columns;
  std::vector<PermutationCheck> permutation_checks;
  // One per chiplet table, in the order of the chiplet traces.
  std::vector<ChipletDef> chiplet_defs;
  // Chiplets whose constraints the main table contains inline.
  std::vector<ChipletDef> inline_chiplets;
  std::vector<InlineKernelHint> inline_chiplet_kernels;
  // The main table's virtual width.
  uint64_t num_columns = 0;
  uint64_t num_public_inputs = 0;

  const std::vector<ColumnType>& effective_virtual_layout() const {
    return virtual_expander ? virtual_expander->virtual_layout : virtual_column_layout;
  }
};

}  // namespace morvat
