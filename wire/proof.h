#pragma once

// The Proof: everything a verifier needs, as the pipeline assembles it and
// the encoder writes it. Every element is in tower form, byte for byte what
// the transcript absorbed (or, for an evaluation point, squeezed); byte
// strings are 32-byte Merkle roots or the commitment's own byte data.
//
// Optional members are absent when the value does not exist; a list that
// exists but is empty stays an empty list. The comments name the field of
// the encoded root table each member lands in.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "commit/merkle_tree.h"
#include "commit/outer/outer_proof.h"
#include "field/binary_field.h"

namespace morvat {

using MerkleRoot = std::array<uint8_t, 32>;

// The first three results of a round loop.
struct RoundProof {
  B256 final_val;  // absorbed under "final_val"
  // The skip polynomial's values as sent, without the first one (a verifier
  // recovers it); empty without a skip and for the evaluation batch.
  std::vector<B256> skip_poly;
  // Per round, the round polynomial's values as sent, without the first one:
  // a round of d + 1 values holds d.
  std::vector<std::vector<B256>> round_polys;
  friend bool operator==(const RoundProof&, const RoundProof&) = default;
};

// Two lists of elements, written in this order.
struct ValuePair {
  std::vector<B256> first;
  std::vector<B256> second;
  friend bool operator==(const ValuePair&, const ValuePair&) = default;
};

// The evaluation batch and the fold proof.
struct EvalFoldProof {
  RoundProof eval_round_proof;
  std::vector<B256> eval_masters;  // "eval_masters"
  std::vector<B256> eval_masks;    // "eval_masks"; empty without masks
  // The fold proof's four members: two values per fold round ("fold_round"),
  // the fold layers' 32-byte roots concatenated ("fold_round_root"), the last
  // folded layer ("fold_final_layer"), one opening per fold group in pool order.
  std::vector<B256> fold_elements_a;
  std::vector<uint8_t> fold_bytes;
  std::vector<B256> fold_elements_b;
  std::vector<MerkleOpening> fold_openings;
  friend bool operator==(const EvalFoldProof&, const EvalFoldProof&) = default;
};

struct Proof {
  // Field 4 is the format version, written by the encoder.
  MerkleRoot trace_root;                    // 6: "trace_root"
  std::optional<MerkleRoot> logup_h_root;   // 8: "logup_h_root"; absent without a helper tree
  RoundProof main_round_proof;              // 10
  ValuePair main_logup_values;              // 12: "logup_h_eval", then "logup_claim_sum"
  ValuePair main_claims;                    // 14: the sumcheck point, then "claimed_val"
  EvalFoldProof eval_fold;                  // 16
  std::vector<uint64_t> chiplet_row_counts;       // 18: per chiplet in order
  std::vector<RoundProof> chiplet_round_proofs;   // 20
  std::vector<ValuePair> chiplet_logup_values;    // 22
  std::vector<ValuePair> chiplet_claims;          // 24
  std::optional<MerkleRoot> outer_rows_root;      // 26: "pad_root"; zero knowledge only
  std::optional<OuterProof> outer_proof;          // 28: zero knowledge only
  friend bool operator==(const Proof&, const Proof&) = default;
};

}  // namespace morvat
