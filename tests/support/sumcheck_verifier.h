#pragma once

// A test-only verifier of one table's sumcheck over the transcript, written
// from the protocol alone: it recovers every round polynomial's first value
// from its running claim (s(0) + s(1) = claim), absorbs the polynomials under
// the prover's labels, draws the same challenges, moves the claim by its own
// Lagrange interpolation and checks the final claim against the composition
// at the final values. Also: random compositions and a correction that makes
// a zerocheck's constraint vanish on every row.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "field/binary_field.h"
#include "program/sumcheck_input.h"
#include "program/transcript.h"
#include "skip/skip_plan.h"
#include "skip/skip_weights.h"
#include "table/prove_sumcheck.h"
#include "tests/support/random_sources.h"

namespace morvat::test {

// Interpolation node x_i: the element whose tower form is the integer i.
B256 node(uint64_t i);

// The polynomial through (x_i, values[i]) at r; values and result in
// polynomial form.
B256 lagrange_at(std::span<const B256> values, const B256& r);

// The sum over every row of the composition (every source read through the
// reference model, Eq sources included).
B256 reference_sum(const SumcheckInput& input);

struct VerifiedSumcheck {
  std::vector<B256> point;  // the challenges drawn
  B256 final_claim;         // polynomial form
};

// Replays an unskipped sumcheck: `values_per_round` values a round, starting
// from `initial_claim` (the masked claim when the prover had a pad). Without
// a pad the final claim must equal the composition at the final values; with
// one, final_val must equal the final masked claim. The transcript is left
// after "final_val", as the prover's.
::testing::AssertionResult verify_sumcheck(Transcript& transcript, const B256& initial_claim,
                                           size_t values_per_round, const SumcheckResult& result,
                                           std::span<const CompositionTerm> terms, bool masked,
                                           VerifiedSumcheck* out = nullptr);

// Replays a sumcheck whose first plan.k variables were skipped: the skip
// polynomial's d 2^k values (the first recovered from the claim, since the
// values on the block's points sum to it) under "skip_poly", "skip_r", the
// claim moved to the skip polynomial at the challenge by direct Lagrange
// interpolation over the skip domain's points, then the ordinary rounds and
// the final check as verify_sumcheck does. out->point starts with the skip
// challenge.
::testing::AssertionResult verify_skipped_sumcheck(Transcript& transcript, const B256& initial_claim,
                                                   const SkipPlan& plan, size_t values_per_round,
                                                   const SumcheckResult& result,
                                                   std::span<const CompositionTerm> terms, bool masked,
                                                   VerifiedSumcheck* out = nullptr);

// A source's value at the claim point of a skipped sumcheck: the sum over
// its rows of the point's row weight times the row's value.
B256 reference_skipped_value(std::span<const B256> rows, const SkipWeights& point);

// The round polynomials the prover computed before masking: the sent values
// minus the pad entries, in order, from `first_entry` on (tower form, first
// value recovered from the real claim chain starting at `real_claim`).
std::vector<std::vector<B256>> unmask_rounds(const SumcheckResult& result, std::span<const B256> pad_entries,
                                             size_t first_entry, const B256& real_claim);

// `count` terms of min_degree .. max_degree factors over sources [0, sources);
// with an Eq source, each term of `eq_share` out of 4 gets it as last factor.
std::vector<CompositionTerm> random_terms(SourceArena& arena, uint64_t sources, size_t count, unsigned min_degree,
                                          unsigned max_degree, std::optional<uint64_t> eq_source,
                                          unsigned eq_share = 4);

// Appends an ExtSlice source holding, on every row, the sum of the terms that
// end with the Eq source (without it), and the term (1, [it, Eq]): the eq
// part then vanishes on every row, as a zerocheck's constraints do.
void add_vanishing_correction(SumcheckInput& input, SourceArena& arena);

}  // namespace morvat::test
