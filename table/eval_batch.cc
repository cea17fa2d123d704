#include "table/eval_batch.h"

#include "commit/fold_pool.h"
#include "field/tower_basis.h"
#include "table/column_kind_counts.h"
#include "table/internal/eval_batch_core.h"

namespace morvat {

// The pool as the evaluation batch reads it:
// - a pool polynomial is a unit: u its variables, v its rows' variables (its
//   table's), lane kind its unit kind (the mask units, kind 2, get no lane:
//   the "eval_masks" phase evaluates them), stream kind its codeword field;
// - a table's claim slots are its plan's next-row slots, one per position
//   (kind word 1 when the position's unit needs a next-row claim, with its
//   index among them); P is their count, Q the plan's next-row slot count;
// - a table's columns are its plan's units (claimed polynomials): next-row
//   flag, type, and the positions of their slices; a column's placement is
//   its fold slot: placed when present, in unit `unit` at block position
//   `column`;
// - its own polynomial is unit t, its run the units of its further runs, its
//   additional polynomial its helper unit;
// - R is max_vars (a unit of u variables joins the sumcheck at R - u, as the
//   fold reads it at the point's last u coordinates), R2 fold_arity_log (a
//   unit's fold claim has 2^(u - R + R2) entries), Rb block_challenges.
EvalPoolView eval_pool_view(const FoldPool& pool) {
  EvalPoolView v;
  for (const FoldUnit& u : pool.params.units)
    v.polys.push_back({u.vars, u.log_rows, static_cast<uint8_t>(u.kind), u.field});
  for (const TableFold& tf : pool.tables) {
    EvalTable t;
    t.row_vars = tf.num_vars;
    for (const PlanNextRowSlot& s : tf.plan.next_row_slots) t.claim_slots.push_back({s.present, s.index});
    t.next_row_claims = tf.plan.num_next_row_slots;
    for (size_t i = 0; i < tf.plan.units.size(); ++i) {
      const PlanUnit& u = tf.plan.units[i];
      check_index(i, tf.slots.size());
      const ClaimSlot& slot = tf.slots[i];
      t.columns.push_back({u.next_row, u.type, u.positions, slot.present != 0, slot.unit, slot.column});
    }
    t.own_poly = tf.table;
    t.run_begin = tf.extra_begin;
    t.run_end = tf.extra_end;
    t.extra_poly = tf.helper;
    v.tables.push_back(std::move(t));
  }
  v.block_challenges = pool.block_challenges;
  v.rounds = pool.params.max_vars;
  v.second_rounds = pool.params.fold_arity_log;
  v.narrow = has_non_b128_column(pool);
  return v;
}

Result<std::vector<EvalCoefficients>> eval_claim_coefficients(const FoldPool& pool, const EvalPoolView& view,
                                                              const B256& eta, std::span<const B256> rho) {
  const B256 eta_poly = tower_to_poly(eta);
  std::vector<EvalCoefficients> out;
  for (uint64_t t = 0; t < pool.tables.size(); ++t) {
    Result<std::optional<TableClaimWeights>> w = pool.table_claim(t, eta_poly, rho);
    if (!w.ok()) return std::move(w).error();
    if (*w)
      out.push_back({(*w)->top, std::move((*w)->weights)});
    else
      out.push_back({B256::zero(), std::vector<B256>(view.tables[t].columns.size())});
  }
  return out;
}

Result<EvalBatchOutput> prove_eval_batch(const FoldPool& pool, std::span<const EvalClaimRecord> claims,
                                         std::span<const MaskStream* const> streams, Transcript& transcript,
                                         const std::atomic<uint8_t>* cancel, OneTimePad* pad) {
  const EvalPoolView view = eval_pool_view(pool);
  const detail::ClaimCoefficientSource source = [&](const B256& eta, std::span<const B256> rho) {
    return eval_claim_coefficients(pool, view, eta, rho);
  };
  return detail::run_eval_batch(view, claims, streams, transcript, cancel, pad, source);
}

}  // namespace morvat
