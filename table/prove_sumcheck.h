#pragma once

// One table's zerocheck and sumcheck over the transcript. The table prover
// hands over its registry (the composition over its sources, with the
// zerocheck's Eq source carrying the "r_zerocheck" point), its inline kernels,
// the cancel flag, the one-time pad when the proof hides its values, the
// initial claim and the table's skip plan. In order: the univariate skip round
// over the first k variables when the plan asks for one, the state and the
// skip binding, one round per remaining variable, and the final value.
//
// Transcript, per table: "skip_poly", "skip_r" when k > 0; then "round_poly"
// and "challenge_r" once per round; then "final_val". With a pad every sent
// polynomial is hidden by pad entries (all values but the first, which the
// verifier recovers from its running claim) and a masked claim runs beside the
// real one; the real claim never reads the initial claim.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "commit/one_time_pad.h"
#include "field/binary_field.h"
#include "platform/result.h"
#include "platform/wiping_vector.h"
#include "program/inline_kernel.h"
#include "program/poly_variant.h"
#include "program/sumcheck_input.h"
#include "program/transcript.h"
#include "skip/skip_plan.h"
#include "sumcheck/sumcheck_state.h"

namespace morvat {

struct SumcheckResult {
  B256 final_val;                              // tower form: the value absorbed as "final_val"
  std::vector<B256> skip_poly;                 // tower form, as sent without its first value
  std::vector<std::vector<B256>> round_polys;  // tower form, per round as sent without its first value
  std::vector<B256> challenges;                // polynomial form: the skip challenge first, then one a round
  WipingVector<B256> final_values;             // every source at the sumcheck point, in source order
};

// Errors, before anything is absorbed: ("sumcheck", "sm02") for a window
// below 2 or above n, ("sumcheck", "sm03") for an Eq source out of range, not
// an Eq entry or with fewer than n coordinates, ("sumcheck", "sm04") for a
// skip of more than n variables. Later: the cancellation (polled before the
// skip round and before every round), ("outer", "one-time pad exhausted"),
// ("sumcheck", "sm01") for a masked round of fewer than 2 values, and the
// skip's own errors unchanged. A failure leaves the transcript and the pad's
// cursor where they were when it happened.
Result<SumcheckResult> prove_sumcheck(const SumcheckInput& input, Transcript& transcript,
                                      std::vector<std::unique_ptr<InlineKernel>> kernels,
                                      const std::atomic<uint8_t>* cancel, OneTimePad* pad, const B256& initial_claim,
                                      const SkipPlan& skip);

// count squeezes of "r_zerocheck", each read as a challenge.
std::vector<B256> draw_zerocheck_point(Transcript& transcript, uint64_t count);

// base + sum over t < |w| of w[t] x the source's value at row j |w| + t.
B256 weighted_block_value(std::span<const B256> weights, const B256& base, const PolyVariant& source, uint64_t j);

// The skip binding, once, right after the state is built: every source folded
// by the 2^k block weights (lazy views over slices and packed bits, closed
// forms updated, the other kinds materialised), then the weights become the
// pending-challenge table of k bound variables. Invariant errors: "sc09"
// (weights not 2^k with 1 <= k <= the unbound variables, or a state already
// bound), "sc10" (an owned or folded source), "sc11" (a source without its
// registry entry), "sc12" (an Eq point shorter than k).
Status bind_skip(SumcheckState& state, const SumcheckInput& input, std::vector<B256> weights);

}  // namespace morvat
