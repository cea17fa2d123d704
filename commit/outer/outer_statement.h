#pragma once

// The outer statement's own part, built once per proof after the evaluation
// batch: the evaluation-claim section (every claim's pad wire weighed by its
// batch coefficient, narrow claims through the squaring chain), chained
// through the evaluation-claim sumcheck's rounds, so that its terms plus the
// two claim values sum to zero for honest pads. With the table parts it is
// everything the outer proof's linear batch folds.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "commit/fold_pool.h"
#include "commit/outer/claim_statement.h"
#include "commit/outer/table_outer_part.h"
#include "field/binary_field.h"
#include "platform/result.h"
#include "table/eval_batch.h"

namespace morvat {

struct OuterStatement {
  // Its claim_terms: the claim section's terms times the sumcheck's weight
  // product, then the round wires' terms.
  ClaimStatement claim;
  // The evaluation sumcheck's final value (polynomial form) and its unmasked
  // total; their sum is the claim row's constant.
  std::array<B256, 2> claim_values;

  // The statement holds the 255 squaring products from claim.chain_base.
  bool has_chain() const { return claim.coefficient_groups.has_value(); }
};

// What the statement takes of the evaluation batch.
struct EvalBatchClaims {
  B256 eta;                          // "eval_eta" as drawn (tower form)
  std::span<const B256> rho;         // "eval_rho" as drawn
  std::span<const B256> mixing;      // "eval_rmix" as drawn; empty when every column is B128
  std::span<const B256> challenges;  // the evaluation sumcheck's, polynomial form
  B256 final_value;                  // the sumcheck's final value, polynomial form
  B256 unmasked_total;
};

// The batch's result as the statement reads it (spans into `out`, which must
// outlive the record).
EvalBatchClaims eval_batch_claims(const EvalBatchOutput& out);

// The squaring chain is present exactly when some table has a column that
// is not B128: the one predicate that also sized the aux rows.
bool statement_has_chain(std::span<const TableOuterPart> tables);

// The statement: the claim section over the tables' claims (pad wires
// column_base .. column_base + claims - 1 of each table in order; claim
// tables parallel to the parts), the chain from the tables' products on,
// chained through the evaluation sumcheck's rounds (two wires a round from
// the pad cursor taken before the batch). The claim section's errors pass
// through.
Result<OuterStatement> assemble_outer_statement(const FoldPool& pool, std::span<const ClaimTable> claim_tables,
                                                std::span<const TableOuterPart> tables, const EvalBatchClaims& batch,
                                                uint32_t pad_cursor);

}  // namespace morvat
