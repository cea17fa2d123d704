#pragma once

// What a table's proof shape takes of its fold-pool record.

#include "commit/fold_pool.h"
#include "skip/skip_plan.h"

namespace morvat {

// The record's row variables and column types; its zero-knowledge mask
// columns: the plan's zerocheck noise columns (one with zero knowledge), and
// the bit-plane mask when the plan expands bits and so carries one more
// noise column than those; and its claims beyond the claim slots, the
// next-row claims (the evaluation batch takes P + Q values of a table).
FoldTableFacts fold_table_facts(const TableFold& table);

}  // namespace morvat
