/*
 * Evaluates a sum of products over B256, either once from a flat list of source values or, for a
 * sumcheck round, at successive points for two row pairs at a time. In the round code a source is
 * a line through its even value y0 and odd value y1; the lines are walked from point to point, and
 * the term products found there are added to per-point accumulators. With an Eq source the terms
 * split into a weighted eq part and an unweighted plain part. The extension buffer carries each
 * line's value to the next point, so points must be visited in ascending order.
 */
#include "sumcheck/composition.h"

#include <algorithm>

#include "platform/internal_fault.h"
#include "sumcheck/sumcheck_state.h"

namespace morvat {

// A term without factors keeps the product at one and so adds its bare coefficient; no terms at
// all give zero. Factors {0, 0, 2} give values[0] squared times values[2].
B256 Composition::evaluate(std::span<const B256> values) const {
  B256 sum = B256::zero();
  for (const CompositionTerm& t : terms) {
    B256 product = B256::one();
    for (uint64_t f : t.factors) {
      check_index(f, values.size());
      product = product * values[f];
    }
    if (t.coefficient != B256::one()) product = t.coefficient * product;
    sum += product;
  }
  return sum;
}

// A repeated source counts each time it occurs, so factors {0, 0, 2} have degree 3. Constants
// alone, or no terms, give 0.
uint64_t Composition::degree() const {
  uint64_t d = 0;
  for (const CompositionTerm& t : terms) d = std::max<uint64_t>(d, t.factors.size());
  return d;
}

namespace {

constexpr unsigned kSlots = 16;

inline B256Pair add2(const B256Pair& a, const B256Pair& b) { return {a.first + b.first, a.second + b.second}; }
inline B256Pair mul2(const B256Pair& a, const B256Pair& b) { return {a.first * b.first, a.second * b.second}; }

// coefficient x the product of the factors' values at one point, per lane;
// get(f) gives factor f there. An empty product is the coefficient (one when
// absent).
template <class Get>
inline B256Pair term_value(const CompositionTerm& t, const CoefficientPair& c, Get&& get) {
  const size_t n = t.factors.size();
  if (n == 0) return c ? *c : B256Pair{B256::one(), B256::one()};
  // Starting from the first factor, not from one, saves a multiplication per term.
  B256Pair p = get(t.factors[0]);
  for (size_t i = 1; i < n; ++i) p = mul2(p, get(t.factors[i]));
  if (c) p = mul2(p, *c);
  return p;
}

template <class Get>
inline B256Pair sum_terms(std::span<const CompositionTerm> terms, std::span<const CoefficientPair> coeffs, Get&& get) {
  B256Pair sum{};
  for (size_t j = 0; j < terms.size(); ++j) {
    if (terms[j].factors.empty()) [[unlikely]]
      check_index(0, 0);  // a plain term needs a factor
    sum = add2(sum, term_value(terms[j], coeffs[j], get));
  }
  return sum;
}

}  // namespace

void SumcheckState::accumulate_pair_lanes(std::span<const ColumnPair> lanes, std::span<B256Pair> ext,
                                          std::span<const std::unique_ptr<InlineScratch>> kernel_scratch,
                                          bool use_kernel_scratch, unsigned f, B256Pair* eq_acc,
                                          B256Pair* plain_acc) const {
  // Every factor index was checked against the sources when the state was
  // built, so buffers as long as the sources serve every read below.
  if (lanes.size() < sources_.size()) [[unlikely]]
    check_index(sources_.size() - 1, lanes.size());
  if (ext.size() < sources_.size()) [[unlikely]]
    check_index(sources_.size() - 1, ext.size());
  // Only these sources are moved from point to point. The ext entry of any other source is stale,
  // so a term must not read one.
  const std::span<const uint32_t> used = eq_source_ ? term_sources_ : all_term_sources_;
  auto at0 = [&](uint64_t i) -> const B256Pair& { return lanes[i].y0; };
  auto at1 = [&](uint64_t i) -> const B256Pair& { return lanes[i].y1; };
  auto atk = [&](uint64_t i) -> const B256Pair& { return ext[i]; };
  // Moves the used sources from point k - 1 to point k (k >= 2).
  auto extend = [&](unsigned k) {
    check_index(k, point_pairs_.size());
    if (k == 2) {
      // A line's value at x is y0 + x (y0 + y1), so the step from y1 is the difference of the
      // points times (y0 + y1). Starting from the lanes means ext needs no reset between calls.
      const B256Pair step = add2(point_pairs_[2], point_pairs_[1]);
      for (uint32_t u : used) {
        const B256Pair d = add2(lanes[u].y0, lanes[u].y1);
        ext[u] = add2(lanes[u].y1, mul2(step, d));
      }
    } else if (k % 2 == 1) {
      // Consecutive points differ by one here.
      for (uint32_t u : used) ext[u] = add2(ext[u], add2(lanes[u].y0, lanes[u].y1));
    } else {
      const B256Pair step = add2(point_pairs_[k], point_pairs_[k - 1]);
      for (uint32_t u : used) ext[u] = add2(ext[u], mul2(step, add2(lanes[u].y0, lanes[u].y1)));
    }
  };

  if (!eq_source_) {
    const unsigned last = static_cast<unsigned>(std::min<uint64_t>(degree_, kSlots - 1));
    // Point 0 is summed in round 0 alone; in later rounds slot 0 keeps what the caller put there.
    if (round_ == 0) eq_acc[0] = add2(eq_acc[0], sum_terms(terms_, term_coeff_pairs_, at0));
    if (degree_ >= 1) eq_acc[1] = add2(eq_acc[1], sum_terms(terms_, term_coeff_pairs_, at1));
    for (unsigned k = 2; k <= last; ++k) {
      extend(k);
      eq_acc[k] = add2(eq_acc[k], sum_terms(terms_, term_coeff_pairs_, atk));
    }
    return;
  }

  const uint64_t e = *eq_source_;
  // The sum of the Eq source's two values is the pair's weight, free of this round's own
  // coordinate. It multiplies the finished eq sum once instead of entering each term.
  const B256Pair w = add2(lanes[e].y0, lanes[e].y1);
  const uint64_t big_k = eq_point_count_, m = point_count_;
  if (m > kSlots) [[unlikely]]
    check_index(kSlots, kSlots);
  B256Pair kbuf[kSlots];
  // The kernels fill all eq points in one call, before any point is summed; eq_part then picks up
  // its entry and weights it together with the terms.
  if (use_kernel_scratch) {
    for (auto& s : kbuf) s = {};
    const size_t n = std::min(kernels_.size(), kernel_scratch.size());
    for (size_t i = 0; i < n; ++i)
      kernels_[i]->evaluate(lanes, point_pairs_, big_k, std::span<B256Pair>(kbuf, kSlots), f, *kernel_scratch[i]);
  }
  auto eq_part = [&](unsigned k, auto&& get) {
    B256Pair g{};
    for (const TermRun& run : eq_term_runs_) {
      if (run.end > eq_terms_.size() || run.end > eq_term_coeff_pairs_.size()) [[unlikely]]
        check_index(run.end - 1, std::min(eq_terms_.size(), eq_term_coeff_pairs_.size()));
      B256Pair s{};
      for (uint64_t j = run.start; j < run.end; ++j) s = add2(s, term_value(eq_terms_[j], eq_term_coeff_pairs_[j], get));
      if (run.scale) s = mul2(s, *run.scale);
      g = add2(g, s);
    }
    if (use_kernel_scratch) g = add2(g, kbuf[k]);
    eq_acc[k] = add2(eq_acc[k], mul2(g, w));
  };
  auto plain_part = [&](unsigned k, auto&& get) {
    if (plain_terms_.empty()) return;
    plain_acc[k] = add2(plain_acc[k], sum_terms(plain_terms_, plain_term_coeff_pairs_, get));
  };
  // Points below f are left out of the eq part: f = 2 skips points 0 and 1, f = 1 skips point 0, f
  // = 0 skips none. The plain part is summed at all points.
  if (f == 0) eq_part(0, at0);
  plain_part(0, at0);
  if (f <= 1) eq_part(1, at1);
  plain_part(1, at1);
  for (unsigned k = 2; k < m; ++k) {
    extend(k);
    if (k < big_k) eq_part(k, atk);
    plain_part(k, atk);
  }
}

}  // namespace morvat
