#pragma once

// The evaluation batch: every table's claimed values, over all tables,
// reduced to one evaluation of every pool polynomial at one common point (the
// master evaluations), which the fold prover then opens. It draws the batch
// challenges, weighs every claim with eta^p eq(rho, slot) (a next-row claim
// further by b_t = eta^U), builds one lane per pool polynomial, computes with
// zero knowledge the masked initial claim from the hidden claimed values,
// runs the evaluation-claim sumcheck, absorbs the master evaluations and
// builds one opening table per lane.
//
// Transcript, in this order: "eval_batch_start" (no data), "eval_eta", Rb
// times "eval_rho", eight times "eval_rmix" only when some column of some
// table is not B128, the sumcheck's "round_poly"/"challenge_r" pairs and
// "final_val", then "eval_masters".

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "commit/mask_stream.h"
#include "commit/one_time_pad.h"
#include "field/binary_field.h"
#include "platform/result.h"
#include "program/transcript.h"
#include "table/eval_lanes.h"

namespace morvat {

struct FoldPool;

// The batch's result. The first three members are its RoundProof as the Proof
// carries it (the skip list always empty, each round without its value at 0).
//
// The same record as the later phases name its members:
// - the outer statement reads "three B256 values followed by three lists":
//   the values are eta, final_value_poly and unmasked_total, the lists rho,
//   rmix and challenges (EvalBatchClaims of commit/outer/outer_statement.h,
//   filled by eval_batch_claims there:
//   eta, rho, mixing = rmix, challenges, final_value = final_value_poly,
//   unmasked_total); eta, rho and rmix (the point of its narrow weight
//   tables) go to the statement's claim section, challenges to its rounds;
// - the fold prover's point z is challenges (a unit of u variables at its last
//   u coordinates), and its per-unit claims are opening_tables[i] for the
//   units with a lane (lane i is unit i), then for the mask units their one
//   value from the "eval_masks" phase.
struct EvalBatchOutput {
  B256 final_value;                            // tower form, as absorbed under "final_val"
  std::vector<B256> skip_values;               // always empty
  std::vector<std::vector<B256>> round_polys;  // per round the values at 1 and 2, tower form
  B256 eta;                                    // "eval_eta" as drawn (tower form)
  B256 final_value_poly;                       // final_value in polynomial form
  B256 unmasked_total;                         // with zero knowledge the sumcheck's unmasked sum F, else zero
  std::vector<B256> rho;                       // the Rb "eval_rho" as drawn
  std::vector<B256> rmix;                      // the eight "eval_rmix" as drawn, or none
  std::vector<B256> challenges;                // the R round challenges, polynomial form
  std::vector<B256> master_evals;              // one per lane, tower form, as absorbed under "eval_masters"
  std::vector<std::vector<B256>> opening_tables;  // one per lane
};

// The pool as the evaluation batch reads it (the mapping is written in
// table/eval_batch.cc).
EvalPoolView eval_pool_view(const FoldPool& pool);

// One record a table, in table order: its claim weights for eta (as drawn)
// and the block challenges (polynomial form); a table without claims gets
// zero weights, so that the records stay one a table. The pool's
// ("fold_pool", ..) errors pass on.
Result<std::vector<EvalCoefficients>> eval_claim_coefficients(const FoldPool& pool, const EvalPoolView& view,
                                                              const B256& eta, std::span<const B256> rho);

// The claims of every table (in table order), the unit streams of every pool
// polynomial (in pool order, as rebuilt for the evaluation stage), the pad
// exactly when the proof has zero knowledge. Checked before anything is
// absorbed: the cancel flag; Invariant "ev01" (claim records not one a
// table); ("evaluator", "ev05") (a table's claimed values not P + Q),
// ("evaluator", "ev06") (its skip block and point not its rows); Invariant
// "ev08" (a claim slot's kind word other than 0 or 1); Invariant "ev07"
// (streams that do not match the pool's polynomials). Later: the claim
// coefficients' ("fold_pool", ..) errors, the lanes', the sumcheck's and the
// opening tables' errors, Invariant "ev13".
Result<EvalBatchOutput> prove_eval_batch(const FoldPool& pool, std::span<const EvalClaimRecord> claims,
                                         std::span<const MaskStream* const> streams, Transcript& transcript,
                                         const std::atomic<uint8_t>* cancel, OneTimePad* pad);

}  // namespace morvat
