/*
 * Reads a table's claim and mask counts from its ring-switch plan.
 */
#include "prover/table_facts.h"

namespace morvat {

FoldTableFacts fold_table_facts(const TableFold& table) {
  FoldTableFacts f;
  f.num_vars = table.num_vars;
  f.column_types = table.plan.column_types;
  f.mask_columns = table.plan.zk;
  f.extra_claims = table.plan.num_next_row_slots;  // the next-row claims
  // With zk = 1, 2 noise columns give true.
  f.bit_plane_claims = table.plan.noise_columns > table.plan.zk;
  return f;
}

}  // namespace morvat
