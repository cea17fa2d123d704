/*
 * Computes the weight of each claim slot of a table: a power of eta for the slot's layer times a
 * product over rho that selects the slot's column. claim_values converts eta out of the tower
 * basis once, then runs table_claim over a range of tables and stops at the first error.
 */
#include <algorithm>

#include "commit/fold_pool.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"

namespace morvat {

Result<std::optional<TableClaimWeights>> FoldPool::table_claim(uint64_t table, const B256& eta,
                                                               std::span<const B256> rho) const {
  if (rho.size() != block_challenges)
    return ProverError::protocol("fold_pool", "block challenge count does not match the pool");
  check_index(table, tables.size());
  const TableFold& tf = tables[table];
  // A table with no present slot yields an empty optional, not an error, and claim_values leaves
  // it out.
  if (std::none_of(tf.slots.begin(), tf.slots.end(), [](const ClaimSlot& s) { return s.present != 0; }))
    return std::optional<TableClaimWeights>{};
  std::vector<B256> powers(top_power() + 1);
  powers[0] = B256::one();
  for (size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * eta;
  const UnitRefs refs = tf.unit_refs();
  std::vector<uint64_t> kept = {refs.table};
  for (uint64_t u = refs.extra_begin; u < refs.extra_end; ++u) kept.push_back(u);
  if (refs.helper) kept.push_back(*refs.helper);
  TableClaimWeights out;
  out.top = powers.back();
  for (const ClaimSlot& slot : tf.slots) {
    if (!slot.present) {
      // The zero weight keeps weights[i] lined up with slots[i].
      out.weights.push_back(B256{});
      continue;
    }
    if (std::find(kept.begin(), kept.end(), slot.unit) == kept.end())
      return ProverError::protocol("fold_pool", "unit placed outside its table's polynomials");
    check_index(slot.unit, params.units.size());
    const FoldUnit& u = params.units[slot.unit];
    const uint64_t d = u.vars - u.log_rows;
    // If log_rows exceeded vars, the unsigned difference would wrap to a huge d and stop here too.
    if (d > rho.size()) internal_fault("FoldPool::table_claim: a block longer than the block challenges");
    check_index(slot.layer, powers.size());
    B256 w = powers[slot.layer];
    // Bit t of the column picks rho[t] or 1 + rho[t]: column 2 with d = 2 gives eta^layer (1 +
    // rho[0]) rho[1].
    for (uint64_t t = 0; t < d; ++t) w *= ((slot.column >> t) & 1) ? rho[t] : B256::one() + rho[t];
    out.weights.push_back(w);
  }
  return std::optional<TableClaimWeights>(std::move(out));
}

Result<std::vector<TableClaimWeights>> FoldPool::claim_values(uint64_t first, uint64_t end,
                                                              const B256& eta_tower,
                                                              std::span<const B256> rho) const {
  const B256 eta = tower_to_poly(eta_tower);
  std::vector<TableClaimWeights> out;
  for (uint64_t t = first; t < end; ++t) {
    Result<std::optional<TableClaimWeights>> c = table_claim(t, eta, rho);
    if (!c) return std::move(c).error();
    // Skipped tables leave no gap, so an index into out is not a table index.
    if (*c) out.push_back(std::move(**c));
  }
  return out;
}

}  // namespace morvat
