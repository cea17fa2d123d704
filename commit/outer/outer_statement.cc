/*
 * Builds the part of the outer statement that covers the evaluation claims. It lists one pad wire
 * per claimed value, places the squaring chain after the tables' products, has
 * claim_statement_part turn the claims into wire terms, and then carries those terms through the
 * sumcheck rounds.
 */
#include "commit/outer/outer_statement.h"

#include <algorithm>

#include "commit/claim_chain.h"
#include "commit/outer/table_affine_rows.h"

namespace morvat {

EvalBatchClaims eval_batch_claims(const EvalBatchOutput& out) {
  return {out.eta, out.rho, out.rmix, out.challenges, out.final_value_poly, out.unmasked_total};
}

bool statement_has_chain(std::span<const TableOuterPart> tables) {
  return std::any_of(tables.begin(), tables.end(), [](const TableOuterPart& t) { return t.shape.narrow_columns; });
}

Result<OuterStatement> assemble_outer_statement(const FoldPool& pool, std::span<const ClaimTable> claim_tables,
                                                std::span<const TableOuterPart> tables, const EvalBatchClaims& batch,
                                                uint32_t pad_cursor) {
  std::vector<uint32_t> pad_wires;
  uint32_t chain_base = 0;
  // The wires follow table order and, within a table, claim order, because claim_statement_part
  // takes them as one flat list. Tables of 3 and 5 products put the chain at product 8.
  for (const TableOuterPart& t : tables) {
    for (uint32_t i = 0; i < t.claimed_values.size(); ++i) pad_wires.push_back(t.column_base + i);
    chain_base += static_cast<uint32_t>(table_product_count(t));
  }
  Result<ClaimStatement> claim = claim_statement_part(pool, claim_tables, batch.eta, batch.rho, batch.mixing,
                                                      pad_wires, chain_base, statement_has_chain(tables));
  if (!claim) return std::move(claim).error();
  OuterStatement out{std::move(claim).value(), {batch.final_value, batch.unmasked_total}};
  // The evaluation sumcheck sends two values a round, each masked by the
  // next pad entry.
  const std::vector<RoundRecord> rounds = round_records(batch.challenges, 2, pad_cursor);
  // The chained terms replace the section's own, ready to serve as the wires of the claim row.
  out.claim.claim_terms = chain_terms(out.claim.claim_terms, rounds);
  return out;
}

}  // namespace morvat
