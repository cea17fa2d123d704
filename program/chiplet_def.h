#pragma once

// One chiplet table's definition. Field order differs from Program's.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "program/boundary_constraint.h"
#include "program/column_type.h"
#include "program/constraint_ast.h"
#include "program/fixed_column.h"
#include "program/inline_kernel_hint.h"
#include "program/permutation_check.h"
#include "program/virtual_expander.h"

namespace morvat {

struct ChipletDef {
  std::string name;
  // Virtual width: the length of the effective virtual layout.
  uint64_t num_columns = 0;
  ConstraintAst constraint_ast;
  std::vector<ColumnType> column_layout;
  std::vector<ColumnType> virtual_column_layout;
  // Chiplet definitions carry only Constant targets.
  std::vector<BoundaryConstraint> boundary_constraints;
  std::vector<FixedColumn> fixed_columns;
  std::optional<VirtualExpander> virtual_expander;
  std::vector<ChipletDef> inline_chiplets;
  std::vector<InlineKernelHint> inline_chiplet_kernels;
  std::vector<PermutationCheck> permutation_checks;

  // The expander's layout when there is an expander, else virtual_column_layout.
  const std::vector<ColumnType>& effective_virtual_layout() const {
    return virtual_expander ? virtual_expander->virtual_layout : virtual_column_layout;
  }

  // Checks the parts of a decoded definition and moves them, unchanged, into
  // the result; on failure every part is dropped. In order: the clock rules of
  // every endpoint, the selector rules, boundary constraints (Constant targets
  // on columns below num_columns, component "boundary"), fixed columns on the
  // effective virtual layout without a height, the ordered-bus rules of one
  // table of unknown height, num_columns against the effective virtual width,
  // and every inline-kernel hint inside the definition (component
  // "chiplet"). The expander need not tile column_layout here.
  static Result<ChipletDef> validate(ChipletDef parts);
};

}  // namespace morvat
