#pragma once

// What the outer statement reads of the earlier phases, in its own terms:
// each table's claims as the pool lays them out, and the evaluation batch's
// challenges and values.

#include <vector>

#include "commit/fold_pool.h"
#include "commit/outer/claim_statement.h"
#include "commit/outer/outer_statement.h"
#include "table/eval_batch.h"

namespace morvat {

// One record a table, in table order: per committed column of the pool's
// plan (parallel to the table's claim weights), its type and the claim slot
// of each of its lanes; the next-row claim of each claim slot; P and Q.
std::vector<ClaimTable> claim_tables(const FoldPool& pool);

// Views into the batch's result, which must outlive them.
EvalBatchClaims eval_batch_claims(const EvalBatchOutput& batch);

}  // namespace morvat
