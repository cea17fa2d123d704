/*
 * Derives a table's size facts from its constraint arena, layouts and bus endpoints, and builds
 * its ring-switch plan. Both table kinds are first reduced to a common input, so one compute
 * serves them. It checks the arena before reading degrees and terms from it, and builds a trial
 * plan to learn the last facts. The resulting shape then supplies the column and helper counts for
 * the proof's plan.
 */
#include "program/table_shape.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/internal_fault.h"
#include "platform/result.h"
#include "program/lowering.h"
#include "program/pair_bus_helpers.h"

namespace morvat {

namespace {

// The round polynomials hold at most 16 evaluations (degree at most 15).
constexpr uint64_t kMaxSumcheckDegree = 15;

// Scans the whole arena, so a wide node counts even if no root reaches it. It runs before the
// width check in compute, hence the bounds test ahead of the layout lookup.
bool has_wide_node(const ConstraintAst& ast, std::span<const ColumnType> layout) {
  for (const AstNode& n : ast.nodes) {
    if (const auto* c = n.get_if<AstNode::Cell>()) {
      if (c->column >= layout.size() || layout[c->column] != ColumnType::Bit) return true;
    } else if (const auto* k = n.get_if<AstNode::Const>()) {
      if (!fits_in_byte(k->value)) return true;
    } else if (const auto* s = n.get_if<AstNode::Scale>()) {
      if (!fits_in_byte(s->scalar)) return true;
    }
  }
  return false;
}

// An absent list means that columns pass straight through. An empty list differs: it covers no
// columns and fits only an empty layout.
std::optional<std::vector<ExpanderEntryRecord>> entry_list_of(const VirtualExpander* expander) {
  if (expander == nullptr) return std::nullopt;
  return expander->entry_list();
}

Result<RingSwitchPlan> ring_switch_plan_for(std::span<const ColumnType> column_layout,
                                            const std::optional<VirtualExpander>& expander, const ConstraintAst& ast,
                                            const TableShape& shape, bool zero_knowledge) {
  const auto entries = entry_list_of(expander ? &*expander : nullptr);
  Result<std::vector<uint8_t>> marks = mark_ast_cells(ast.nodes, shape.num_columns);
  if (!marks.ok()) return marks.error();
  // Dividing avoids the overflow being tested for, and the zero test guards the division. With two
  // planes, more than UINT64_MAX / 2 slots would wrap.
  if (shape.helper_planes != 0 && shape.helper_slots > UINT64_MAX / shape.helper_planes)
    internal_fault("table_ring_switch_plan: helper column count overflows");
  return RingSwitchPlan::create(column_layout, entries, zero_knowledge ? 1 : 0,
                                shape.helper_slots * shape.helper_planes, marks.value());
}

}  // namespace

// The result holds pointers and spans rather than copies, so the table must outlive it.
TableShapeInput table_shape_input(const Program& table) {
  TableShapeInput in;
  in.ast = &table.constraint_ast;
  in.column_layout = table.column_layout;
  in.layout = table.virtual_column_layout;
  in.expander = table.virtual_expander ? &*table.virtual_expander : nullptr;
  in.num_columns = table.num_columns;
  in.boundary_count = table.boundary_constraints.size();
  in.endpoints = table.permutation_checks;
  return in;
}

TableShapeInput table_shape_input(const ChipletDef& table) {
  TableShapeInput in;
  in.ast = &table.constraint_ast;
  in.column_layout = table.column_layout;
  in.layout = table.effective_virtual_layout();
  in.expander = table.virtual_expander ? &*table.virtual_expander : nullptr;
  in.num_columns = table.num_columns;
  in.boundary_count = table.boundary_constraints.size();
  in.endpoints = table.permutation_checks;
  return in;
}

Result<TableShape> TableShape::compute(const Program& table) { return compute(table_shape_input(table)); }

Result<TableShape> TableShape::compute(const ChipletDef& table) { return compute(table_shape_input(table)); }

Result<TableShape> TableShape::compute(const TableShapeInput& table) {
  if (table.ast == nullptr) internal_fault("TableShape::compute: no constraint arena");
  const ConstraintAst& ast = *table.ast;

  // Arena order, then roots.
  if (Status s = ast.check_arena(); !s.ok()) return s.error();

  TableShape shape;
  shape.wide = has_wide_node(ast, table.layout);

  const uint64_t arena_degree = ast.degree();
  // A degree of UINT64_MAX is kept as it is; adding 1 would wrap to 0 and slip under the bound
  // checked below.
  uint64_t d = arena_degree == UINT64_MAX ? UINT64_MAX : arena_degree + 1;
  if (table.boundary_count > 0) d = std::max<uint64_t>(d, 2);
  if (!table.endpoints.empty()) d = std::max<uint64_t>(d, 3);
  shape.degree = d;

  // Needs the final d, after the minimums for boundaries and endpoints have been applied.
  const std::vector<HelperSlot> slots = pair_bus_helpers(table.endpoints, d);
  shape.helper_slots = slots.size();
  for (const HelperSlot& slot : slots) {
    // An unpaired slot adds one lane; a pair adds two, or three if its second endpoint has a
    // selector of either kind. One unpaired slot and one pair with a selector give 1 + 3 = 4.
    if (slot.paired == 0) {
      shape.helper_lanes += 1;
      continue;
    }
    check_index(slot.second, table.endpoints.size());
    const PermutationCheckSpec& second = table.endpoints[slot.second].spec;
    shape.helper_lanes += (second.selector || second.recv_selector) ? 3 : 2;
  }

  if (d > kMaxSumcheckDegree)
    return ProverError::protocol("air", "sumcheck degree exceeds the interpolation stack bound");
  // Past this point layout.size() and num_columns agree, so the marks below can be sized by
  // either.
  if (table.num_columns != table.layout.size())
    return ProverError::protocol("air", "num_columns does not match the virtual column layout");
  if (lowered_term_count(ast) > kMaxLoweredTerms)
    return ProverError::protocol("air", "constraints expand to more terms than the lowering allows");

  const auto entries = entry_list_of(table.expander);
  Result<std::vector<uint8_t>> marks = mark_ast_cells(ast.nodes, table.layout.size());
  if (!marks.ok()) return marks.error();
  // Noise and helpers are left out because they change neither fact read from this plan: the flag
  // depends on the entries, and a Bit noise unit appears only where expanded bits already make the
  // plan narrow.
  Result<RingSwitchPlan> plan = RingSwitchPlan::create(table.column_layout, entries, 0, 0, marks.value());
  if (!plan.ok()) return plan.error();

  shape.num_columns = table.num_columns;
  shape.mul_nodes = count_mul_nodes(ast);
  shape.plan_flag = plan.value().plan_flag() != 0;
  shape.narrow = has_narrow_columns(plan.value());
  return shape;
}

// The shape must belong to this table: its num_columns sizes the cell marks, and the plan is
// rejected if they do not match the positions its sources take.
Result<RingSwitchPlan> table_ring_switch_plan(const ChipletDef& table, const ConstraintAst& ast,
                                              const TableShape& shape, bool zero_knowledge) {
  return ring_switch_plan_for(table.column_layout, table.virtual_expander, ast, shape, zero_knowledge);
}

Result<RingSwitchPlan> table_ring_switch_plan(const Program& table, const ConstraintAst& ast,
                                              const TableShape& shape, bool zero_knowledge) {
  return ring_switch_plan_for(table.column_layout, table.virtual_expander, ast, shape, zero_knowledge);
}

}  // namespace morvat
