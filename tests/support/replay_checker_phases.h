#pragma once

// The replay checker's phases, one verifier's step of the proof protocol
// each, apart so that tests can run them on one phase's proof: a table's
// round chain, the evaluation batch's, the fold with its openings and
// queries, the outer proof. Each takes the live transcript at the phase's
// start, replays the phase's operations on it and returns the first failed
// check as a message (empty when the phase holds). Challenges and claims are
// polynomial form; proof elements tower form, as the proof holds them.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commit/fold_params.h"
#include "commit/fold_pool.h"
#include "field/binary_field.h"
#include "field/ligero_code.h"
#include "program/transcript.h"
#include "skip/skip_plan.h"
#include "tests/support/replay_checker_proof.h"

namespace morvat::testing {

// ---- shared arithmetic -------------------------------------------------

// The squeeze read as a challenge: tower form to polynomial form.
B256 draw(Transcript& t, std::string_view label);

// The value at r of the polynomial through (x_i, values[i]), x_i the node
// whose tower form is i; values and result polynomial form.
B256 interpolate_nodes(std::span<const B256> values, const B256& r);

// eq(p, x) over every x < 2^|p|, coordinate c the bit c of x.
std::vector<B256> eq_table(std::span<const B256> p);

// The value at x of the polynomial with these novel-basis coefficients
// (polynomial form) over the Cantor chain: the sum over j of c_j times the
// product over the set bits k of j of s_k(x), s_0(x) = x, s_(k+1) = s_k^2 + s_k.
B256 novel_basis_value(std::span<const B256> coefficients, const B256& x);

// The point of codeword position p: the sum of beta_k over its set bits k.
B256 cantor_point(uint64_t p);

// One fold of a codeword pair at positions 2m, 2m + 1 by r: the value at
// position m of the codeword of the message folded as m' = m_even + r (m_even
// + m_odd).
B256 fold_pair(const B256& c0, const B256& c1, uint64_t m, const B256& r);

// ---- a table's round chain ---------------------------------------------

struct RoundChainInput {
  B256 initial_claim;
  SkipPlan skip;
  uint64_t rounds = 0;  // the rounds after the skip
};

struct RoundChainOutput {
  std::vector<B256> challenges;  // the skip challenge first
  B256 final_claim;
};

// "skip_poly", "skip_r" when the plan skips; "round_poly", "challenge_r" a
// round; the final claim must be the proof's final value; "final_val".
std::string replay_round_chain(Transcript& t, const RoundChainInput& in, const ProofSumcheck& proof,
                               RoundChainOutput* out = nullptr);

// ---- one table -----------------------------------------------------------

struct TableReplayInput {
  uint64_t num_vars = 0;
  SkipPlan skip;
  // e = roots + boundary constraints + mask terms: the LogUp claims' powers
  // of alpha start there.
  uint64_t logup_power = 0;
  uint64_t logup_claims = 0;  // the table's helper slots
  uint64_t claimed_values = 0;
};

struct TableReplayOutput {
  B256 alpha;
  std::vector<B256> zerocheck_point;
  std::vector<B256> point;  // the sumcheck point, skip challenge first
  B256 initial_claim;
};

// "logup_claim_count", "logup_claim_sum"s, "alpha", "r_zerocheck"s, the
// round chain from the LogUp claims' combination, "logup_h_count",
// "logup_h_eval"s, "claimed_val"; the proof's point must be the chain's.
std::string replay_table(Transcript& t, const TableReplayInput& in, const ProofSumcheck& sumcheck,
                         const ProofPair& logup, const ProofPair& claims, TableReplayOutput* out = nullptr);

// ---- the evaluation batch ----------------------------------------------

struct EvalReplayInput {
  uint64_t rho_count = 0;
  bool mixing = false;  // eight "eval_rmix" draws
  uint64_t rounds = 0;
  uint64_t lanes = 0;
  // The batch's initial claim from eta (tower form, as drawn), rho and rmix
  // (polynomial form).
  std::function<B256(const B256& eta_tower, std::span<const B256> rho, std::span<const B256> rmix)> initial_claim;
};

struct EvalReplayOutput {
  B256 eta_tower;
  std::vector<B256> rho, rmix, challenges;
  B256 initial_claim, final_claim;
};

// The sum the batch starts from, from the tables' claimed values (per table
// in table order, polynomial form, hidden when the proof hides them) and the
// batch's challenges: over every claimed column F, m_F (A1 + b A2), A1 its
// slices' values through F's lane map (the identity for B128, else the
// rmix-weighted sum of the value's w-bit chunks), slice j at bit j w, A2 the
// same over the next-row values; m_F = eta^layer eq(rho, F's block position),
// b = eta^top.
B256 eval_batch_initial_claim(const FoldPool& pool, std::span<const std::vector<B256>> values, const B256& eta_tower,
                              std::span<const B256> rho, std::span<const B256> rmix);

std::string replay_eval_batch(Transcript& t, const EvalReplayInput& in, const ProofSumcheck& sumcheck,
                              std::span<const B256> masters, EvalReplayOutput* out = nullptr);

// ---- the fold ------------------------------------------------------------

struct FoldReplayInput {
  const FoldParams* params = nullptr;
  std::span<const B256> point;       // z, max_vars coordinates
  std::span<const B256> unit_values;  // per unit, its value at z's last coordinates
  std::vector<Root> group_roots;      // per committed group, in pool order
};

struct FoldView {
  std::span<const B256> round_values;
  std::span<const uint8_t> layer_roots;
  std::span<const B256> final_layer;
  std::span<const ProofOpening> openings;
};

struct FoldReplayOutput {
  std::vector<B256> challenges;
  std::vector<uint64_t> queries;
  uint64_t openings = 0;
};

// "fold_lambda", the rounds with their "fold_round_root"s, "fold_final_layer",
// "fold_query"; then the last claim against the final layer, every opening
// against its root and every query through the layers.
std::string replay_fold(Transcript& t, const FoldReplayInput& in, const FoldView& proof,
                        FoldReplayOutput* out = nullptr);

// ---- the outer proof -----------------------------------------------------

struct OuterReplayInput {
  const LigeroCode* code = nullptr;
  uint64_t pad_rows = 0;
  uint64_t wire_rows = 0;
  uint64_t usable = 0;
  uint64_t queries = 0;
  Root pad_root{};
  // The "outer_r_lin" squeezes (ceil(log2) of the statement's affine rows);
  // none: the count under which the sampled columns are the opened ones,
  // tried from 0 up.
  std::optional<uint64_t> linear_draws;
  // Up to this many products the quadratic polynomial's zeros are taken
  // point by point, above it through the product domain's transform (a
  // replay runs hundreds of times in the byte-change tests).
  uint64_t pointwise_limit = uint64_t{1} << 18;
};

struct OuterReplayOutput {
  uint64_t linear_draws = 0;
  uint64_t columns = 0;
};

// "aux_root", "outer_r"s, "outer_w", "outer_r_lin"s, "outer_q",
// "outer_r_quad"s, "outer_p0", "outer_idx"; both openings against their
// roots, the proximity combination and the quadratic test at every opened
// column, the quadratic polynomial's zeros on the data positions. The linear
// test needs the statement's affine rows and is not checked.
std::string replay_outer(Transcript& t, const OuterReplayInput& in, const ProofOuter& proof,
                         OuterReplayOutput* out = nullptr);

}  // namespace morvat::testing
