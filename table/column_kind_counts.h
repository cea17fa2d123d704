#pragma once

// Whether any committed column of any table of the fold pool holds values
// narrower than B128: the evaluation batch then draws its "eval_rmix"
// challenges, and the soundness estimate counts them.

#include "commit/fold_pool.h"
#include "program/ring_switch_plan.h"

namespace morvat {

inline bool has_non_b128_column(const FoldPool& pool) {
  for (const TableFold& t : pool.tables)
    if (has_narrow_columns(t.plan)) return true;
  return false;
}

}  // namespace morvat
