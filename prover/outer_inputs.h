#pragma once

// What the outer statement reads of each table's claims, in its own terms:
// the claims as the pool lays them out.

#include <vector>

#include "commit/fold_pool.h"
#include "commit/outer/claim_statement.h"

namespace morvat {

// One record a table, in table order: per committed column of the pool's
// plan (parallel to the table's claim weights), its type and the claim slot
// of each of its lanes; the next-row claim of each claim slot; P and Q.
std::vector<ClaimTable> claim_tables(const FoldPool& pool);

}  // namespace morvat
