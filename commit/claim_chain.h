#pragma once

// A sumcheck's final claim as a linear form in the wires of its round
// polynomials and of its initial claim. Round i sends its polynomial g_i at
// the interpolation points 1 .. D (point 0 is tied to the running claim) and
// the next claim is g_i(r_i); unrolled, the final claim is P[0] claim_0 plus,
// per round, each sent value weighted by its Lagrange weight at the round's
// challenge (plus weight 0 for the values the claim implies) times the
// product of weight 0 of the later rounds.

#include <cstdint>
#include <span>
#include <vector>

#include "commit/wire_term.h"
#include "field/binary_field.h"
#include "platform/result.h"
#include "skip/skip_plan.h"

namespace morvat {

struct RoundRecord {
  std::vector<uint32_t> wires;  // the values the round sent, point 1 first
  std::vector<B256> weights;    // every interpolation point's Lagrange weight at the challenge, point 0 first
  uint64_t implied = 1;         // leading sent values the claim ties to point 0
  friend bool operator==(const RoundRecord&, const RoundRecord&) = default;
};

// One record per challenge: wires first + i D .. first + (i + 1) D - 1 and
// the weights of points 0 .. D at r_i.
std::vector<RoundRecord> round_records(std::span<const B256> challenges, uint64_t values_per_round, uint32_t first_wire);

// The same with, when the plan skips, the skipped round first: d 2^k - 1
// wires weighted by the skip domain's Lagrange weights at the skip challenge
// (challenges[0]), 2^k - 1 of them implied. Protocol ("outer", "skipped
// zerocheck ended without its skip challenge") when a skip has no challenge;
// the skip domain's errors pass through.
Result<std::vector<RoundRecord>> skip_round_records(const SkipPlan& plan, std::span<const B256> challenges,
                                                    uint64_t values_per_round, uint32_t first_wire);

// The initial terms scaled by P[0], then every round's terms.
std::vector<WireTerm> chain_terms(std::span<const WireTerm> initial, std::span<const RoundRecord> records);

}  // namespace morvat
