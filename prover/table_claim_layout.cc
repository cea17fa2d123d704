#include "prover/table_claim_layout.h"

#include "platform/internal_fault.h"

namespace morvat {

TableClaimLayout table_claim_layout(const FoldPool& pool, uint64_t table) {
  check_index(table, pool.tables.size());
  const TableFold& tf = pool.tables[table];
  const RingSwitchPlan& plan = tf.plan;
  TableClaimLayout out;
  out.slots = plan.next_row_slots;
  out.next_row_count = plan.num_next_row_slots;
  out.mask_units = plan.noise_columns;
  out.zerocheck_masks = plan.zk;
  out.logup_masks = plan.helper_noise_columns;
  // The noise columns open the table's packed columns, so they lie in its
  // first unit, which is unit t.
  check_index(table, pool.params.units.size());
  out.mask_kind = pool.params.units[table].field;
  if (tf.helper) {
    check_index(*tf.helper, pool.params.units.size());
    out.logup_mask_kind = pool.params.units[*tf.helper].field;
  }
  out.claim_refs = tf.unit_refs();
  return out;
}

}  // namespace morvat
