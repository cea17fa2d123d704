#pragma once

// The replay checker's own reading of a proof: every field of the encoded
// root table taken out as plain lists, elements kept as the 32 bytes the
// proof holds (tower form). Absent required fields refuse the proof; the
// optional ones (the LogUp helper root, the pad root, the outer proof) stay
// absent.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "field/binary_field.h"

namespace morvat::testing {

using Root = std::array<uint8_t, 32>;

struct ProofSumcheck {
  std::vector<std::vector<B256>> rounds;  // per round, the values but the first
  B256 final_value;
  std::vector<B256> skip_values;  // the skip polynomial but its first value
  friend bool operator==(const ProofSumcheck&, const ProofSumcheck&) = default;
};

// A pair of element lists (the LogUp values, the evaluation claims).
struct ProofPair {
  std::vector<B256> first;
  std::vector<B256> second;
  friend bool operator==(const ProofPair&, const ProofPair&) = default;
};

struct ProofOpening {
  std::vector<uint8_t> opened;
  std::vector<uint8_t> path_a;  // siblings
  std::vector<uint8_t> path_b;  // cap
  friend bool operator==(const ProofOpening&, const ProofOpening&) = default;
};

struct ProofRowOpening {
  std::vector<uint32_t> indices;
  std::vector<B256> values;
  std::vector<uint8_t> path_a;
  std::vector<uint8_t> path_b;
  friend bool operator==(const ProofRowOpening&, const ProofRowOpening&) = default;
};

struct ProofOuter {
  std::vector<uint8_t> aux_root;
  std::vector<B256> w, q, p0;
  ProofRowOpening pad_opening, aux_opening;
  friend bool operator==(const ProofOuter&, const ProofOuter&) = default;
};

struct DecodedProof {
  uint32_t version = 0;
  std::vector<uint8_t> trace_root;
  std::optional<std::vector<uint8_t>> logup_h_root;
  ProofSumcheck main_sumcheck;
  ProofPair main_logup;  // h_evals, claim_sums
  ProofPair main_claims;  // point, values
  ProofSumcheck eval_sumcheck;
  std::vector<B256> eval_masters, eval_masks, fold_round_values;
  std::vector<uint8_t> fold_round_roots;
  std::vector<B256> fold_final_layer;
  std::vector<ProofOpening> fold_openings;
  std::vector<uint64_t> chiplet_num_rows;
  std::vector<ProofSumcheck> chiplet_sumchecks;
  std::vector<ProofPair> chiplet_logups, chiplet_claims;
  std::optional<std::vector<uint8_t>> pad_root;
  std::optional<ProofOuter> outer;
  friend bool operator==(const DecodedProof&, const DecodedProof&) = default;
};

// The proof read through the FlatBuffers verifier and the generated
// readers; a message naming the first refusal otherwise.
struct DecodeResult {
  std::optional<DecodedProof> proof;
  std::string failure;
};
DecodeResult decode_proof(std::span<const uint8_t> bytes);

}  // namespace morvat::testing
