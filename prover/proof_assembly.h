#pragma once

// Proof assembly: the pipeline's results gathered into the Proof that the
// encoder writes. Every element of the Proof is in tower form, byte for byte
// what the transcript absorbed; the assembly converts the points and claimed
// values, which the tables hold in polynomial form, and only moves the rest.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "commit/fold_prover.h"
#include "commit/outer/outer_proof.h"
#include "field/binary_field.h"
#include "wire/proof.h"

namespace morvat {

// One table's share, from its prove-and-bind result.
struct TableProofPart {
  RoundProof round_proof;    // the round loop's first three results
  ValuePair logup_values;    // "logup_h_eval", then "logup_claim_sum", as absorbed
  std::vector<B256> point;   // the sumcheck point, skip challenge first (polynomial form)
  std::vector<B256> claimed_values;  // hidden with a pad (polynomial form)
};

// Everything the proof carries, as the phases leave it.
struct ProofParts {
  MerkleRoot trace_root{};
  std::optional<MerkleRoot> logup_h_root;  // only when the helper commitment holds a tree
  std::vector<TableProofPart> tables;      // table order: the chiplets, then the main table
  std::vector<uint64_t> chiplet_row_counts;
  RoundProof eval_round_proof;  // its skip list empty
  std::vector<B256> eval_masters;
  std::vector<B256> eval_masks;
  FoldProof fold;
  std::optional<MerkleRoot> outer_rows_root;  // zero knowledge only
  std::optional<OuterProof> outer_proof;      // zero knowledge only
};

// The table's sumcheck point and claimed values, each converted to tower
// form, in their order.
ValuePair table_proof_lists(std::span<const B256> point, std::span<const B256> claimed_values);

// The main table's share from the last table, the chiplets' in order from the
// others. A table list without a main table is an internal fault.
Proof assemble_proof(ProofParts parts);

}  // namespace morvat
