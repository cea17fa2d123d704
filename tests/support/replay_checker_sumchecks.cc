// The arithmetic the replay shares, and the sumchecks: a table's round
// chain, a whole table's transcript, the evaluation batch's chain.

#include <string>

#include "field/cantor_basis.h"
#include "field/inverse.h"
#include "field/tower_basis.h"
#include "skip/skip_domain.h"
#include "tests/support/replay_checker_phases.h"

namespace morvat::testing {

namespace {

// The integer i is read as a tower-form element and moved to the polynomial basis, where the
// arithmetic here runs. Distinct i give distinct nodes.
B256 node_at(uint64_t i) { return B256::from_b128(tower_to_poly(B128{i, 0})); }

// Lagrange interpolation over distinct points, one inversion a point.
B256 interpolate(std::span<const B256> points, std::span<const B256> values, const B256& r) {
  // In characteristic 2 a difference is a sum, so r + points[j] stands for r - points[j]. When r
  // is a node, the other terms carry a zero factor, so the early return gives what the full sum
  // would.
  B256 sum = B256::zero();
  for (size_t i = 0; i < points.size(); ++i) {
    if (points[i] == r) return values[i];
    B256 num = B256::one(), den = B256::one();
    for (size_t j = 0; j < points.size(); ++j) {
      if (j == i) continue;
      num = num * (r + points[j]);
      den = den * (points[i] + points[j]);
    }
    // The inverse exists only while the points are distinct; a repeated point makes den zero.
    sum += values[i] * num * *b256_inverse(den);
  }
  return sum;
}

// The transcript absorbs tower form while the replay computes in the polynomial basis, so computed
// values pass through here before they are absorbed.
std::vector<B256> to_tower(std::span<const B256> poly) {
  std::vector<B256> out;
  out.reserve(poly.size());
  for (const B256& v : poly) out.push_back(poly_to_tower(v));
  return out;
}

// Built on the first call and kept for the rest of the run.
const CantorBasis<B256>& cantor_chain() {
  static const CantorBasis<B256> basis = *cantor_basis_b256(kCantorLimitB256);
  return basis;
}

}  // namespace

// The squeezed 32 bytes are a tower-form element, returned in the polynomial basis. Draws have to
// follow the same order and labels as on the proving side, or the challenges differ.
B256 draw(Transcript& t, std::string_view label) {
  const std::array<uint8_t, 32> bytes = t.squeeze(label);
  return tower_to_poly(*B256::from_bytes(bytes));
}

// values[i] belongs to node_at(i), so n values fix a polynomial of degree below n.
B256 interpolate_nodes(std::span<const B256> values, const B256& r) {
  std::vector<B256> points;
  for (size_t i = 0; i < values.size(); ++i) points.push_back(node_at(i));
  return interpolate(points, values, r);
}

// Entry j is the product over i of p[i] where bit i of j is set and 1 + p[i] where it is clear, so
// the first coordinate is the lowest bit. For p = {a, b} the table is (1+a)(1+b), a(1+b), (1+a)b,
// ab. An empty p gives the single entry one.
std::vector<B256> eq_table(std::span<const B256> p) {
  std::vector<B256> t = {B256::one()};
  for (const B256& z : p) {
    const size_t h = t.size();
    t.resize(2 * h);
    for (size_t j = 0; j < h; ++j) {
      // The upper half is written first, since the next line overwrites the t[j] it reads.
      t[h + j] = t[j] * z;
      t[j] = t[j] * (B256::one() + z);
    }
  }
  return t;
}

// Builds s_0 = x and s_(k+1) = s_k^2 + s_k, then folds the coefficients in place. Four
// coefficients give c0 + c1 s_0 + c2 s_1 + c3 s_0 s_1: the pass for k = 1 adds s_1 c2 to v[0] and
// s_1 c3 to v[1], the pass for k = 0 adds s_0 v[1] to v[0].
B256 novel_basis_value(std::span<const B256> coefficients, const B256& x) {
  std::vector<B256> v(coefficients.begin(), coefficients.end());
  size_t levels = 0;
  while ((size_t{1} << levels) < v.size()) ++levels;
  v.resize(size_t{1} << levels);
  std::vector<B256> s(levels);
  B256 y = x;
  for (size_t k = 0; k < levels; ++k) {
    s[k] = y;
    y = B256::square(y) + y;
  }
  // X_j = X_(j mod 2^k) s_k^(bit k of j): peel the top bit first.
  for (size_t k = levels; k-- > 0;) {
    const size_t half = size_t{1} << k;
    for (size_t l = 0; l < half; ++l) v[l] += s[k] * v[l + half];
  }
  return v[0];
}

// Sums the basis elements at the set bits of p: 5 gives basis element 0 plus element 2, and 0
// gives zero. The highest set bit of p must lie within the chain.
B256 cantor_point(uint64_t p) {
  B256 x = B256::zero();
  for (uint64_t k = 0; p >> k; ++k)
    if ((p >> k) & 1) x += cantor_chain()[k];
  return x;
}

B256 fold_pair(const B256& c0, const B256& c1, uint64_t m, const B256& r) {
  // P(X) = E(q(X)) + X O(q(X)) with q(X) = X^2 + X; the pair's points are x
  // and x + 1, so O = c0 + c1 and E = c0 + x O; the folded message's
  // polynomial is E + r (E + O).
  const B256 x = cantor_point(2 * m);
  // c0 = E + x O and c1 = E + (x + 1) O, so their sum leaves O alone. The result is E at r = 0 and
  // O at r = 1.
  const B256 odd = c0 + c1;
  const B256 even = c0 + x * odd;
  return even + r * (even + odd);
}

std::string replay_round_chain(Transcript& t, const RoundChainInput& in, const ProofSumcheck& proof,
                               RoundChainOutput* out) {
  // An empty string means success, otherwise the text names the first mismatch. On failure the
  // transcript has already moved and *out may be partly filled, so neither should be used further.
  RoundChainOutput local;
  RoundChainOutput& o = out != nullptr ? *out : local;
  o = {};
  B256 claim = in.initial_claim;
  if (in.skip.k > 0) {
    Result<SkipDomain> domain = SkipDomain::create(in.skip);
    if (!domain.ok()) return "no skip domain for the table's plan: " + domain.error().message();
    const std::vector<B256>& points = domain->points;
    // The proof leaves out the value at the first point, hence the one added to its count.
    if (proof.skip_values.size() + 1 != points.size())
      return "the skip polynomial has " + std::to_string(proof.skip_values.size() + 1) + " values, the domain " +
             std::to_string(points.size()) + " points";
    std::vector<B256> full(points.size());
    for (size_t i = 1; i < points.size(); ++i) full[i] = tower_to_poly(proof.skip_values[i - 1]);
    // The block's points carry the whole sum.
    full[0] = claim;
    // The first 2^k values must sum to the claim, so the omitted one is the claim plus the others:
    // for k = 2, full[0] = claim + full[1] + full[2] + full[3]. Values at later points stay out of
    // this sum.
    for (uint64_t i = 1; i < (uint64_t{1} << in.skip.k); ++i) full[0] += full[i];
    // The whole polynomial, derived value included, goes in before the draw, so that skip_r
    // depends on it.
    t.absorb_elements("skip_poly", to_tower(full));
    const B256 r = draw(t, "skip_r");
    o.challenges.push_back(r);
    claim = interpolate(points, full, r);
  } else if (!proof.skip_values.empty()) {
    // Without this refusal the extra values would go unread and unabsorbed.
    return "skip values without a skip";
  }
  if (proof.rounds.size() != in.rounds)
    return std::to_string(proof.rounds.size()) + " rounds where " + std::to_string(in.rounds) + " are due";
  for (size_t i = 0; i < proof.rounds.size(); ++i) {
    const std::vector<B256>& sent = proof.rounds[i];
    // Each round sends 1 to 15 values, as many as round 0; with the derived one that makes at most
    // 16 nodes, a degree of at most 15.
    if (sent.empty() || sent.size() > 15 || sent.size() != proof.rounds[0].size())
      return "round " + std::to_string(i) + " sends " + std::to_string(sent.size()) + " values";
    std::vector<B256> full(sent.size() + 1);
    for (size_t j = 0; j < sent.size(); ++j) full[j + 1] = tower_to_poly(sent[j]);
    full[0] = claim + full[1];  // s(0) + s(1) = claim
    t.absorb_elements("round_poly", to_tower(full));
    const B256 r = draw(t, "challenge_r");
    o.challenges.push_back(r);
    // The round polynomial at the challenge is the sum the next round has to match.
    claim = interpolate_nodes(full, r);
  }
  o.final_claim = claim;
  // Compared in tower form, the form the proof holds, and absorbed only once it matches.
  if (poly_to_tower(claim) != proof.final_value) return "the rounds do not end at the final value";
  t.absorb_element("final_val", proof.final_value);
  return {};
}

std::string replay_table(Transcript& t, const TableReplayInput& in, const ProofSumcheck& sumcheck,
                         const ProofPair& logup, const ProofPair& claims, TableReplayOutput* out) {
  TableReplayOutput local;
  TableReplayOutput& o = out != nullptr ? *out : local;
  o = {};
  const std::vector<B256>& claim_sums = logup.second;
  if (claim_sums.size() != in.logup_claims)
    return std::to_string(claim_sums.size()) + " LogUp claims where the table has " +
           std::to_string(in.logup_claims) + " helper slots";
  // The LogUp claims go in before alpha is drawn, because alpha weighs them in the initial claim.
  t.absorb_u64("logup_claim_count", claim_sums.size());
  for (const B256& c : claim_sums) t.absorb_element("logup_claim_sum", c);
  o.alpha = draw(t, "alpha");
  // One coordinate for each variable, including those the skip covers.
  for (uint64_t i = 0; i < in.num_vars; ++i) o.zerocheck_point.push_back(draw(t, "r_zerocheck"));

  // Over all rows the composition sums to the LogUp claims, claim m weighted
  // by alpha^(e + 2m + 1); everything else vanishes.
  B256 power = B256::one();
  // Leaves alpha^(e + 1), the weight of claim 0. With e = 3 the claims weigh alpha^4, alpha^6,
  // alpha^8.
  for (uint64_t i = 0; i < in.logup_power + 1; ++i) power *= o.alpha;
  const B256 alpha2 = o.alpha * o.alpha;
  o.initial_claim = B256::zero();
  for (const B256& c : claim_sums) {
    o.initial_claim += power * tower_to_poly(c);
    power *= alpha2;
  }

  // Keeps the unsigned num_vars - skip.k below from wrapping around.
  if (in.skip.k > in.num_vars) return "the skip covers more variables than the table has";
  RoundChainOutput chain;
  const std::string failed =
      replay_round_chain(t, {o.initial_claim, in.skip, in.num_vars - in.skip.k}, sumcheck, &chain);
  if (!failed.empty()) return failed;
  // A skip of k variables yields a single coordinate: 10 variables with k = 3 give 1 + 7 = 8,
  // without a skip 10.
  o.point = chain.challenges;
  if (claims.first.size() != o.point.size()) return "the claimed point has the wrong length";
  for (size_t i = 0; i < o.point.size(); ++i)
    if (poly_to_tower(o.point[i]) != claims.first[i])
      return "coordinate " + std::to_string(i) + " of the claimed point is not the challenge drawn";

  t.absorb_u64("logup_h_count", logup.first.size());
  for (const B256& h : logup.first) t.absorb_element("logup_h_eval", h);
  // A claimed_values of zero turns the count check off.
  if (in.claimed_values != 0 && claims.second.size() != in.claimed_values)
    return std::to_string(claims.second.size()) + " claimed values where " + std::to_string(in.claimed_values) +
           " are due";
  t.absorb_elements("claimed_val", claims.second);
  return {};
}

std::string replay_eval_batch(Transcript& t, const EvalReplayInput& in, const ProofSumcheck& sumcheck,
                              std::span<const B256> masters, EvalReplayOutput* out) {
  EvalReplayOutput local;
  EvalReplayOutput& o = out != nullptr ? *out : local;
  o = {};
  t.absorb_bytes("eval_batch_start", {});
  // eta and the mixing values stay in tower form, while rho goes through draw() into the
  // polynomial basis; the initial_claim callback receives them in these forms.
  o.eta_tower = *B256::from_bytes(t.squeeze("eval_eta"));
  for (uint64_t i = 0; i < in.rho_count; ++i) o.rho.push_back(draw(t, "eval_rho"));
  if (in.mixing)
    for (int i = 0; i < 8; ++i) o.rmix.push_back(*B256::from_bytes(t.squeeze("eval_rmix")));
  // The callback can run only after the last of these draws. Without a callback the batch starts
  // from zero.
  o.initial_claim = in.initial_claim ? in.initial_claim(o.eta_tower, o.rho, o.rmix) : B256::zero();
  if (!sumcheck.skip_values.empty()) return "the evaluation batch sends skip values";
  if (sumcheck.rounds.size() != in.rounds)
    return "the evaluation batch has " + std::to_string(sumcheck.rounds.size()) + " rounds where " +
           std::to_string(in.rounds) + " are due";
  B256 claim = o.initial_claim;
  for (size_t i = 0; i < sumcheck.rounds.size(); ++i) {
    const std::vector<B256>& sent = sumcheck.rounds[i];
    // The two values sit at nodes 1 and 2; with the derived value at node 0 they fix a polynomial
    // of degree at most 2.
    if (sent.size() != 2) return "evaluation round " + std::to_string(i) + " does not send two values";
    std::vector<B256> full = {B256::zero(), tower_to_poly(sent[0]), tower_to_poly(sent[1])};
    full[0] = claim + full[1];
    t.absorb_elements("round_poly", to_tower(full));
    const B256 r = draw(t, "challenge_r");
    o.challenges.push_back(r);
    claim = interpolate_nodes(full, r);
  }
  o.final_claim = claim;
  if (poly_to_tower(claim) != sumcheck.final_value) return "the evaluation rounds do not end at the final value";
  t.absorb_element("final_val", sumcheck.final_value);
  if (masters.size() != in.lanes)
    return std::to_string(masters.size()) + " master evaluations for " + std::to_string(in.lanes) + " lanes";
  t.absorb_elements("eval_masters", masters);
  return {};
}

}  // namespace morvat::testing
