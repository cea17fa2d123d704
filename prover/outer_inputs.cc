#include "prover/outer_inputs.h"

#include "commit/outer/proved_table.h"

namespace morvat {

std::vector<ClaimTable> claim_tables(const FoldPool& pool) {
  std::vector<ClaimTable> out;
  out.reserve(pool.tables.size());
  for (const TableFold& tf : pool.tables) {
    // The pool rebuilt the plan with packing on: its units are the committed
    // columns whose claim weights the pool gives.
    const RingSwitchPlan& plan = tf.plan;
    ClaimTable t;
    t.columns.reserve(plan.units.size());
    for (const PlanUnit& u : plan.units) t.columns.push_back({u.type, u.positions});
    t.next_row_map = table_next_row_slots(plan);
    t.claim_slots = plan.next_row_slots.size();
    t.next_row_claims = plan.num_next_row_slots;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace morvat
