/*
 * Turns one proved table into its share of the outer statement. The skip plan chosen from the
 * shape gives the full evaluation point, and that point then feeds the fixed-column checks,
 * boundary checks, helper slots and eq weight. The LogUp-sum terms and the sumcheck round records
 * are joined last into the chain terms. A failing step returns its error at once, so the order of
 * the steps decides which error a caller sees.
 */
#include "commit/outer/build_table_outer_part.h"

#include "bus/helper_columns.h"
#include "commit/claim_chain.h"
#include "commit/outer/power_terms.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"

namespace morvat {

Result<TableOuterPart> build_table_outer_part(const ProvedTable& table, uint8_t zero_knowledge,
                                              const BusChallenges& bus) {
  if (table.ast == nullptr) internal_fault("build_table_outer_part: a table without its constraints");
  const TableProofShape& shape = table.shape;
  TableOuterPart part;
  part.final_value = tower_to_poly(table.final_value);
  part.alpha = table.alpha;
  part.column_base = table.column_base;
  part.shape = shape;
  part.ast = table.ast;
  part.claimed_values = table.claimed_values;
  part.next_row_slots = table.next_row_slots;

  // The same plan must serve both the point here and the round records below, since both interpret
  // table.sumcheck_point through it.
  const SkipPlan plan = choose_skip(shape);
  Result<SkipWeights> point = finish_skipped_sumcheck(plan, table.sumcheck_point);
  if (!point) return std::move(point).error();

  Result<ClaimLayout> layout =
      claim_layout(shape, table.claimed_values.size(), table.next_row_slots, table.packing, zero_knowledge);
  if (!layout) return std::move(layout).error();
  part.packing = std::move(layout->packing);
  part.next_row_pairs = std::move(layout->next_row_pairs);

  ClaimWeights context = row_weight_context(*point);
  Result<std::vector<FixedColumnCheck>> fixed =
      fixed_column_checks(table.fixed_columns, shape.num_columns, table.column_base, context);
  if (!fixed) return std::move(fixed).error();
  part.fixed_checks = std::move(fixed).value();
  Result<std::vector<BoundaryCheck>> boundary = boundary_checks(table.boundary_constraints, shape.num_columns,
                                                                shape.num_vars, table.public_inputs, *point);
  if (!boundary) return std::move(boundary).error();
  part.boundary_checks = std::move(boundary).value();

  const HelperSlotInputs helpers{table.endpoints,   table.bus_eval_inputs, shape.num_columns,    shape.degree,
                                 shape.helper_groups, shape.helper_planes, shape.mul_nodes,      table.logup_sum_base,
                                 table.plane_wire_base, table.logup_sums,  table.plane_values};
  Result<HelperSlotParts> slots = helper_slot_parts(helpers, bus, *point);
  if (!slots) return std::move(slots).error();
  part.bus_slots = std::move(slots->slots);
  part.labelled_sums = std::move(slots->labelled_sums);

  // Helper slot s's LogUp sum is weighed by alpha^(N + 2s + 1), N the powers
  // the roots, boundary constraints and zero-knowledge pairs take first.
  const uint64_t n = table.ast->roots.size() + table.boundary_constraints.size() + zero_knowledge;
  // With 3 roots, 2 boundary constraints and zero_knowledge = 1, n is 6 and start is alpha^6, so
  // helper slot 0 is weighed by alpha^7 and slot 1 by alpha^9. A change in how many powers the
  // constraints take must be matched in n, or the sums get the wrong weights.
  B256 start = B256::one();
  for (uint64_t i = 0; i < n; ++i) start *= table.alpha;
  PowerSequence odd = odd_powers(start, table.alpha);
  // One term per bus slot, on wires counted from logup_sum_base, so part.bus_slots has to be
  // filled before this.
  const std::vector<WireTerm> sums = collect_power_sequence(odd, part.bus_slots.size(), table.logup_sum_base);

  Result<std::vector<RoundRecord>> rounds =
      skip_round_records(plan, table.sumcheck_point, shape.degree, table.round_wire_base);
  if (!rounds) return std::move(rounds).error();
  Result<B256> eq = skip_eq_weights(*point, table.zerocheck_point);
  if (!eq) return std::move(eq).error();
  part.eq_at_point = *eq;
  part.plane_basis = {plane_basis(0), plane_basis(1)};
  part.chain_terms = chain_terms(sums, *rounds);
  return part;
}

}  // namespace morvat
