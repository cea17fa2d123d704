#pragma once

// The evaluation-claim sumcheck: one sumcheck of R rounds over the sum of all
// lanes' products. A pool polynomial of u variables starts in round s = R - u:
// before that it stands for its polynomial placed where the first s variables
// are 0, contributing its current value times (1 + x). Every round polynomial
// has degree 2 and travels as its values at x_0, x_1, x_2; with zero knowledge
// the values at 1 and 2 are hidden with two pad entries a round and the value
// at 0 is the masked running total minus the value at 1, so a verifier
// recovers it. At the end every lane is finished: its second final value is
// its polynomial's master evaluation.
//
// Transcript, per round: "round_poly" (the three values, tower form) and
// "challenge_r"; at the end "final_val" (the masked total with a pad, the
// unmasked sum F without).

#include <array>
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

struct EvalSumcheckProof {
  B256 unmasked_total;                         // F, polynomial form
  B256 final_value;                            // tower form, as absorbed
  std::vector<B256> skip_values;               // always empty
  std::vector<std::vector<B256>> round_polys;  // per round its values at 1 and 2, tower form, as absorbed
  std::vector<B256> challenges;                // polynomial form
};

// (s0, s1, s2) over the pairs of a and b: the sums of a b at the even rows,
// at the odd rows, and at x_2 (each pair extended as even + x_2 (even + odd)).
void pair_product_sums(std::span<const B256> a, std::span<const B256> b, B256 sums[3]);
// The same from the pair dots of pair_dots_b256 (sum a0 b0, sum a1 b1,
// sum (a0 + a1)(b0 + b1)).
void pair_sums_of_dots(const std::array<B256, 3>& dots, B256 sums[3]);

// v'[i] = v[2i] + r (v[2i] + v[2i + 1]) in place; the vector halves (one of
// length 0 or 1 stays). A plain vector of 1 MiB or more gives the pages of
// the half it leaves back to the system (its capacity stays reserved).
template <class Vector>
void fold_table_in_place(Vector& v, const B256& r);

// The lanes change in place. Errors: the cancellation (polled at the start of
// every round), ("outer", "one-time pad exhausted"), Invariant "ev11" (a lane
// in a state its round does not allow), "ev13" (a lane not finished at the
// end), and the switches' errors.
Result<EvalSumcheckProof> prove_eval_sumcheck(uint64_t rounds, std::vector<EvalLane>& lanes,
                                              std::span<const MaskStream* const> streams, Transcript& transcript,
                                              const std::atomic<uint8_t>* cancel, OneTimePad* pad,
                                              const B256& masked_claim);

}  // namespace morvat
