/*
 * Sorts the phases' results into the fields of the Proof. The parts are taken by value and mostly
 * moved out, so nothing large is copied; points and claimed values are rebuilt by the basis
 * conversion instead. The last table fills the main fields and the rest fill three parallel
 * chiplet lists.
 */
#include "prover/proof_assembly.h"

#include <utility>

#include "field/tower_basis.h"
#include "platform/internal_fault.h"

namespace morvat {

ValuePair table_proof_lists(std::span<const B256> point, std::span<const B256> claimed_values) {
  return {to_tower_basis_collect(point), to_tower_basis_collect(claimed_values)};
}

Proof assemble_proof(ProofParts parts) {
  if (parts.tables.empty()) internal_fault("proof assembly without a main table");
  Proof proof;
  // The main table comes last: of three tables, index 2 is the main one and 0 and 1 are chiplets.
  TableProofPart& main = parts.tables.back();
  proof.main_round_proof = std::move(main.round_proof);
  proof.main_logup_values = std::move(main.logup_values);
  proof.main_claims = table_proof_lists(main.point, main.claimed_values);

  // Cannot wrap below zero, since an empty list was refused above.
  const size_t chiplets = parts.tables.size() - 1;
  proof.chiplet_round_proofs.reserve(chiplets);
  proof.chiplet_logup_values.reserve(chiplets);
  proof.chiplet_claims.reserve(chiplets);
  for (size_t i = 0; i < chiplets; ++i) {
    TableProofPart& t = parts.tables[i];
    // Entry i of all three lists must describe the same chiplet, so each pass pushes once to each.
    proof.chiplet_claims.push_back(table_proof_lists(t.point, t.claimed_values));
    proof.chiplet_round_proofs.push_back(std::move(t.round_proof));
    proof.chiplet_logup_values.push_back(std::move(t.logup_values));
  }

  proof.trace_root = parts.trace_root;
  proof.logup_h_root = parts.logup_h_root;
  proof.chiplet_row_counts = std::move(parts.chiplet_row_counts);
  EvalFoldProof& ef = proof.eval_fold;
  ef.eval_round_proof = std::move(parts.eval_round_proof);
  ef.eval_masters = std::move(parts.eval_masters);
  ef.eval_masks = std::move(parts.eval_masks);
  ef.fold_elements_a = std::move(parts.fold.round_values);
  ef.fold_bytes = std::move(parts.fold.layer_roots);
  ef.fold_elements_b = std::move(parts.fold.final_layer);
  ef.fold_openings = std::move(parts.fold.openings);
  proof.outer_rows_root = parts.outer_rows_root;
  proof.outer_proof = std::move(parts.outer_proof);
  return proof;
}

}  // namespace morvat
