/*
 * Runs one shared list of checks over a chiplet definition and stops at the first failure. Two
 * entry points feed it: one takes a whole definition by value and hands it back untouched, the
 * other reads a circuit, whose inline chiplets and hints sit beside its definition, and copies
 * them into a new definition once the checks pass. Only the circuit path also compares the
 * expander's physical width with the column layout.
 */
#include "program/chiplet_def.h"

#include "program/bus_rules.h"
#include "program/chiplet_circuit.h"
#include "program/ordered_buses.h"

namespace morvat {

namespace {

// The parts a definition check reads, from a decoded definition or from a
// circuit (whose inline chiplets and hints sit beside its head).
struct DefinitionView {
  const ChipletDef& def;
  const std::vector<ChipletDef>& inline_chiplets;
  const std::vector<InlineKernelHint>& hints;
};

ProverError chiplet_error(const char* message) { return ProverError::protocol("chiplet", message); }

// A hint places a child's roots and columns at offsets in the parent, and both ranges must end
// inside it. With 10 parent roots, offset 8 and a child of 3 roots, root_end is 11 and the hint is
// refused; offset 7 ends exactly at 10 and passes.
bool hint_inside(const InlineKernelHint& h, const DefinitionView& v) {
  if (h.chiplet_idx >= v.inline_chiplets.size()) return false;
  const ChipletDef& child = v.inline_chiplets[static_cast<size_t>(h.chiplet_idx)];
  uint64_t root_end = 0, column_end = 0;
  // Without the overflow test a huge offset could wrap to a small end and pass the comparison
  // below.
  if (__builtin_add_overflow(h.root_offset, uint64_t{child.constraint_ast.roots.size()}, &root_end)) return false;
  if (__builtin_add_overflow(h.column_offset, child.num_columns, &column_end)) return false;
  return root_end <= v.def.constraint_ast.roots.size() && column_end <= v.def.num_columns;
}

Status check_definition(const DefinitionView& v, bool tiling) {
  const ChipletDef& d = v.def;
  for (const PermutationCheck& e : d.permutation_checks)
    if (Status s = check_clock_waiver(e.spec); !s.ok()) return s;
  if (Status s = check_bus_selectors(d.permutation_checks, d.fixed_columns); !s.ok()) return s;
  for (const BoundaryConstraint& b : d.boundary_constraints) {
    if (b.col_idx >= d.num_columns) return ProverError::protocol("boundary", "chiplet boundary col_idx out of range");
    // A circuit with public-input targets can pass CircuitBuilder::finish and still be refused
    // here: a definition carries no slot count.
    if (b.target.is_public_input())
      return ProverError::protocol("boundary", "chiplet boundaries must use BoundaryTarget::Constant");
  }
  const std::vector<ColumnType>& layout = d.effective_virtual_layout();
  if (Status s = validate_fixed_columns(d.fixed_columns, layout, false, 0); !s.ok()) return s;
  const OrderedBusTable table{TableHeight::unknown(), d.permutation_checks, d.fixed_columns};
  if (Status s = validate_ordered_buses({&table, 1}); !s.ok()) return s;
  if (tiling && d.virtual_expander && d.column_layout.size() != d.virtual_expander->num_physical)
    return chiplet_error("virtual_expander does not tile column_layout");
  if (d.num_columns != layout.size()) return chiplet_error("num_columns does not match the virtual column layout");
  for (const InlineKernelHint& h : v.hints)
    if (!hint_inside(h, v)) return chiplet_error("inline kernel hint outside the snapshot");
  return {};
}

}  // namespace

Result<ChipletDef> ChipletDef::validate(ChipletDef parts) {
  if (Status s = check_definition({parts, parts.inline_chiplets, parts.inline_chiplet_kernels}, false); !s.ok())
    return std::move(s).error();
  return parts;
}

Result<ChipletDef> ChipletCircuit::into_chiplet_def() const {
  if (Status s = check_definition({definition, inline_chiplets, inline_chiplet_kernels}, true); !s.ok())
    return std::move(s).error();
  ChipletDef out = definition;
  // Stored even when the expander is kept, so both hold the same layout in the result.
  out.virtual_column_layout = definition.effective_virtual_layout();
  out.inline_chiplets = inline_chiplets;
  out.inline_chiplet_kernels = inline_chiplet_kernels;
  return out;
}

}  // namespace morvat
