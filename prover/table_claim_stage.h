#pragma once

// The claim stage of a table's proof, once its round loop has fixed the claim
// point: every claim source, zerocheck mask column and bit plane at the point
// (value and next-row value), the LogUp helper evaluations hidden and
// absorbed, the helper planes one row ahead, the LogUp mask columns, and under
// zero knowledge the table's outer rows. It fills the claim lists of the
// result, whose claim point, LogUp record and helper slots are already set.

#include <cstdint>
#include <span>

#include "commit/mask_cipher.h"
#include "commit/one_time_pad.h"
#include "commit/outer/table_outer_part.h"
#include "platform/result.h"
#include "program/poly_variant.h"
#include "program/transcript.h"
#include "prover/prove_table.h"
#include "prover/table_claim_layout.h"
#include "table/split_eq_weights.h"

namespace morvat {

struct ClaimStageInput {
  const TableProverInput* table = nullptr;
  const TableClaimLayout* layout = nullptr;
  std::span<const PolyVariant> claim_sources;
  std::span<const PolyVariant> mask_sources;  // ExtSlice over each zerocheck mask column
  const MaskCipher* cipher = nullptr;         // the table's mask stream key
  const SplitEqWeights* weights = nullptr;
  uint64_t num_vars = 0;
  // Registry indices of the helper planes and the round loop's final values.
  std::span<const uint64_t> logup_h_sources;
  std::span<const B256> final_values;
  const BusChallenges* bus = nullptr;
};

// Transcript: "logup_h_count", then "logup_h_eval" per helper plane. Errors:
// evaluate_sources' (a claim byte count other than the claim sources');
// Invariant "lp19" (a bit-plane mask whose unit is not in B128 lanes); ("outer",
// "one-time pad exhausted"); the mask columns' and the outer rows' errors.
Status run_claim_stage(const ClaimStageInput& in, Transcript& transcript, OneTimePad* pad, TableProverResult& out);

}  // namespace morvat
