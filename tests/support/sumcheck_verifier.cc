/*
 * Replays a prover's sumcheck messages on a transcript and recomputes the claim round by round,
 * with brute-force reference sums and test compositions beside it. Both public verifiers end in
 * verify_rounds; the skipped one first handles the skip polynomial and hands over the moved claim.
 * Sent values arrive in tower form, are converted to polynomial form for arithmetic, and go back
 * to tower form to be absorbed. The transcript passed in must be in the state the prover's had
 * when its sumcheck began, or the challenges will not match.
 */
#include "tests/support/sumcheck_verifier.h"

#include <string>

#include "field/inverse.h"
#include "field/tower_basis.h"
#include "skip/skip_domain.h"
#include "tests/support/reference_sources.h"

namespace morvat::test {

B256 node(uint64_t i) { return B256::from_b128(tower_to_poly(B128{i, 0})); }

// Addition stands for subtraction here, as the field has characteristic 2. The numerators never
// divide by r + node(j), so the result also holds when r is itself a node. An empty span gives
// zero.
B256 lagrange_at(std::span<const B256> values, const B256& r) {
  B256 sum = B256::zero();
  for (size_t i = 0; i < values.size(); ++i) {
    B256 num = B256::one(), den = B256::one();
    for (size_t j = 0; j < values.size(); ++j) {
      if (j == i) continue;
      num = num * (r + node(j));
      den = den * (node(i) + node(j));
    }
    // The nodes are distinct, so den is a product of nonzero factors and has an inverse.
    sum += values[i] * num * *b256_inverse(den);
  }
  return sum;
}

// Expands each source to all its rows and evaluates the terms directly, which costs memory for
// sources times rows. A term without factors adds its coefficient once per row, so it cancels out
// whenever the number of rows is even.
B256 reference_sum(const SumcheckInput& input) {
  const uint64_t rows = uint64_t{1} << input.num_vars;
  std::vector<std::vector<B256>> v;
  for (size_t i = 0; i < input.sources.size(); ++i) v.push_back(reference_rows(input.sources, i, rows));
  B256 sum = B256::zero();
  for (uint64_t t = 0; t < rows; ++t)
    for (const CompositionTerm& term : input.terms) {
      B256 p = term.coefficient;
      for (uint64_t f : term.factors) p = p * v[f][t];
      sum += p;
    }
  return sum;
}

namespace {

// The ordinary rounds from round_polys[0] on, their challenges at
// challenges[first ..], then the final check.
::testing::AssertionResult verify_rounds(Transcript& transcript, B256 claim, size_t values_per_round,
                                         const SumcheckResult& result, size_t first,
                                         std::span<const CompositionTerm> terms, bool masked,
                                         std::vector<B256> point, VerifiedSumcheck* out) {
  // Checked before the loop, which indexes challenges[first + i] without a bound of its own.
  if (result.challenges.size() != first + result.round_polys.size())
    return ::testing::AssertionFailure() << "challenges and rounds differ in number";
  for (size_t i = 0; i < result.round_polys.size(); ++i) {
    const auto& sent = result.round_polys[i];
    // The value at node 0 is not sent: with three values per round, the prover sends those at
    // nodes 1 and 2. values_per_round must be at least 2, because the recovery below reads
    // full[1].
    if (sent.size() + 1 != values_per_round)
      return ::testing::AssertionFailure() << "round " << i << " sent " << sent.size() << " values";
    std::vector<B256> full(values_per_round);
    for (size_t j = 1; j < values_per_round; ++j) full[j] = tower_to_poly(sent[j - 1]);
    // s(0) + s(1) = claim holds by construction after this line, so a wrong claim is not noticed
    // here. It changes the absorbed s(0) and shows up as a different challenge.
    full[0] = claim + full[1];
    std::vector<B256> tower(values_per_round);
    for (size_t j = 0; j < values_per_round; ++j) tower[j] = poly_to_tower(full[j]);
    transcript.absorb_elements("round_poly", tower);
    const B256 r = transcript.squeeze_challenge("challenge_r");
    if (r != result.challenges[first + i])
      return ::testing::AssertionFailure() << "round " << i << ": the challenge differs (s(0) + s(1) != claim?)";
    // The round polynomial at r is the claim that the next round's two values must sum to.
    claim = lagrange_at(full, r);
    point.push_back(r);
  }
  // In the masked case the claim still includes the pad's contribution, so the composition is not
  // evaluated and terms goes unused.
  if (masked) {
    if (poly_to_tower(claim) != result.final_val) return ::testing::AssertionFailure() << "final_val is not the masked claim";
  } else {
    B256 value = B256::zero();
    for (const CompositionTerm& t : terms) {
      B256 p = t.coefficient;
      for (uint64_t f : t.factors) {
        if (f >= result.final_values.size()) return ::testing::AssertionFailure() << "factor past the final values";
        p = p * result.final_values[f];
      }
      value += p;
    }
    if (value != claim) return ::testing::AssertionFailure() << "the final claim is not the composition";
    if (poly_to_tower(value) != result.final_val) return ::testing::AssertionFailure() << "final_val differs";
  }
  // Reached only when the checks pass. An earlier return leaves the transcript partway through and
  // *out unwritten.
  transcript.absorb_element("final_val", result.final_val);
  if (out != nullptr) *out = {point, claim};
  return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult verify_sumcheck(Transcript& transcript, const B256& initial_claim,
                                           size_t values_per_round, const SumcheckResult& result,
                                           std::span<const CompositionTerm> terms, bool masked,
                                           VerifiedSumcheck* out) {
  return verify_rounds(transcript, initial_claim, values_per_round, result, 0, terms, masked, {}, out);
}

::testing::AssertionResult verify_skipped_sumcheck(Transcript& transcript, const B256& initial_claim,
                                                   const SkipPlan& plan, size_t values_per_round,
                                                   const SumcheckResult& result,
                                                   std::span<const CompositionTerm> terms, bool masked,
                                                   VerifiedSumcheck* out) {
  // With nothing skipped there is no skip polynomial and no skip challenge, so challenges[0]
  // belongs to the first ordinary round.
  if (plan.k == 0) return verify_sumcheck(transcript, initial_claim, values_per_round, result, terms, masked, out);
  Result<SkipDomain> domain = SkipDomain::create(plan);
  if (!domain.ok()) return ::testing::AssertionFailure() << "no skip domain: " << domain.error().message();
  const std::vector<B256>& points = domain.value().points;
  const uint64_t block = uint64_t{1} << plan.k;
  if (result.skip_poly.size() + 1 != points.size())
    return ::testing::AssertionFailure() << "the skip polynomial has " << result.skip_poly.size() + 1 << " values";
  if (result.challenges.empty()) return ::testing::AssertionFailure() << "no skip challenge";
  std::vector<B256> full(points.size());
  for (size_t i = 1; i < points.size(); ++i) full[i] = tower_to_poly(result.skip_poly[i - 1]);
  full[0] = initial_claim;
  // Only the first 2^k points enter the claim. For k = 2, full[0] = claim + full[1] + full[2] +
  // full[3]; the values at later points only fix the polynomial's higher degree.
  for (uint64_t i = 1; i < block; ++i) full[0] += full[i];
  std::vector<B256> tower(full.size());
  for (size_t i = 0; i < full.size(); ++i) tower[i] = poly_to_tower(full[i]);
  transcript.absorb_elements("skip_poly", tower);
  const B256 z = transcript.squeeze_challenge("skip_r");
  if (z != result.challenges[0])
    return ::testing::AssertionFailure() << "the skip challenge differs (the block's values do not sum to the claim?)";
  B256 claim = B256::zero();
  // The same interpolation as lagrange_at, written out because the nodes are the skip domain's
  // points and not node(i).
  for (size_t i = 0; i < points.size(); ++i) {
    B256 num = B256::one(), den = B256::one();
    for (size_t j = 0; j < points.size(); ++j) {
      if (j == i) continue;
      num = num * (z + points[j]);
      den = den * (points[i] + points[j]);
    }
    claim += full[i] * num * *b256_inverse(den);
  }
  // Starts at challenge 1, since challenge 0 was the skip challenge z, which also opens the point.
  return verify_rounds(transcript, claim, values_per_round, result, 1, terms, masked, {z}, out);
}

B256 reference_skipped_value(std::span<const B256> rows, const SkipWeights& point) {
  B256 sum = B256::zero();
  for (uint64_t t = 0; t < rows.size(); ++t) sum += point.row_weight(t) * rows[t];
  return sum;
}

std::vector<std::vector<B256>> unmask_rounds(const SumcheckResult& result, std::span<const B256> pad_entries,
                                             size_t first_entry, const B256& real_claim) {
  std::vector<std::vector<B256>> out;
  size_t e = first_entry;
  B256 claim = real_claim;
  for (size_t i = 0; i < result.round_polys.size(); ++i) {
    const auto& sent = result.round_polys[i];
    std::vector<B256> full(sent.size() + 1);
    // Adding a pad entry removes it again in characteristic 2. The index runs on across rounds,
    // one entry per sent value: two rounds of three sent values from first_entry 5 use entries 5
    // .. 10.
    for (size_t j = 0; j < sent.size(); ++j) full[j + 1] = tower_to_poly(sent[j]) + pad_entries[e++];
    full[0] = claim + full[1];
    // The challenges are those drawn over the masked values, but the claim carried on is the
    // unmasked one. It must be computed before the loop below turns full into tower form.
    claim = lagrange_at(full, result.challenges[i]);
    for (auto& v : full) v = poly_to_tower(v);
    out.push_back(std::move(full));
  }
  return out;
}

std::vector<CompositionTerm> random_terms(SourceArena& arena, uint64_t sources, size_t count, unsigned min_degree,
                                          unsigned max_degree, std::optional<uint64_t> eq_source, unsigned eq_share) {
  std::vector<CompositionTerm> terms;
  for (size_t i = 0; i < count; ++i) {
    // Both bounds are included, and max_degree must not be below min_degree, or the unsigned
    // difference wraps.
    const unsigned deg = min_degree + static_cast<unsigned>(arena.below(max_degree - min_degree + 1));
    const bool eq_term = eq_source && arena.below(4) < eq_share;
    CompositionTerm t;
    t.coefficient = arena.below(3) == 0 ? B256::one() : arena.element();
    // The Eq factor counts towards the degree, so a degree 3 term gets two drawn factors plus Eq.
    // A degree 0 term chosen for Eq still receives it and ends up with one factor. Drawn factors
    // may repeat.
    const unsigned own = eq_term && deg > 0 ? deg - 1 : deg;
    for (unsigned f = 0; f < own; ++f) t.factors.push_back(arena.below(sources));
    if (eq_term) t.factors.push_back(*eq_source);
    terms.push_back(std::move(t));
  }
  return terms;
}

// Requires input.eq_source to be set. For terms c a Eq and b Eq the new source holds c a + b on
// each row, and adding it times Eq cancels them in characteristic 2.
void add_vanishing_correction(SumcheckInput& input, SourceArena& arena) {
  const uint64_t rows = uint64_t{1} << input.num_vars;
  const uint64_t e = *input.eq_source;
  std::vector<std::vector<B256>> v;
  for (size_t i = 0; i < input.sources.size(); ++i) v.push_back(reference_rows(input.sources, i, rows));
  B256* corr = const_cast<B256*>(arena.ext(rows));
  for (uint64_t t = 0; t < rows; ++t) {
    B256 acc = B256::zero();
    for (const CompositionTerm& term : input.terms) {
      // An Eq term is recognised by its last factor alone, which is where random_terms puts it.
      if (term.factors.empty() || term.factors.back() != e) continue;
      B256 p = term.coefficient;
      for (size_t k = 0; k + 1 < term.factors.size(); ++k) p = p * v[term.factors[k]][t];
      acc += p;
    }
    corr[t] = acc;
  }
  input.sources.push_back(PolyVariant::ext_slice(corr, rows));
  // The source is appended first, so size() - 1 is its index.
  input.terms.push_back({B256::one(), {input.sources.size() - 1, e}});
}

}  // namespace morvat::test
