#pragma once

// Weights of a table's rows after a skipped zerocheck. The first k variables
// are bound to one univariate challenge z on the skip domain, the others to
// ordinary challenges r_0 .. r_(e-1), so row t (s = t mod 2^k, h = t div 2^k)
// weighs
//   w(t) = L_s(z) prod over j < e of (bit j of h ? r_j : 1 + r_j),
// L_s the Lagrange basis polynomial of subspace point A[s] over the 2^k
// subspace points. Without a skip the first factor is 1 and w is the eq
// weight. Here too: evaluation of a polynomial given by its values on the
// domain, and the weighted sums of periodic segments that the claim builder
// asks for.

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "field/binary_field.h"
#include "platform/result.h"
#include "skip/skip_domain.h"
#include "skip/skip_plan.h"

namespace morvat {

// A table's claim point after a possibly skipped sumcheck.
struct SkipWeights {
  B256 weight_sum;                   // the sum of block_weights
  std::vector<B256> block_weights;   // L_0(z) .. L_(2^k - 1)(z); [1] without a skip
  std::vector<B256> rest;            // the coordinates after the skip challenge

  // log2 of the number of block weights.
  uint64_t k() const;
  // w(t); rows past the table wrap.
  B256 row_weight(uint64_t t) const;
};

// The 2^k weights L_s(z) of the subspace points; the unit vector at s when z
// is subspace point s.
std::vector<B256> skip_block_weights(const SkipDomain& domain, const B256& z);

// The Lagrange weights of all d 2^k domain points at z, in point order; the
// unit vector at i when z is point i.
std::vector<B256> skip_lagrange_weights(const SkipDomain& domain, const B256& z);

// The value at z of the polynomial of degree below d 2^k that takes values[i]
// at point i; a value count other than the point count is ("skip", "skip
// values do not cover the domain").
Result<B256> eval_skip_values(const SkipDomain& domain, std::span<const B256> values, const B256& z);

// The claim point of a finished sumcheck: the skip challenge first, then the
// later challenges. Without a skip the point is kept whole under the single
// block weight 1 and no domain is built.
Result<SkipWeights> finish_skipped_sumcheck(const SkipPlan& plan, std::span<const B256> point);

// The weights split after a variables, k <= a <= k + e: the low table of 2^a
// weights (eq of rest[0 .. a - k) times the block weights, block weight
// fastest) and the high eq table of rest[a - k .. e).
Result<std::pair<std::vector<B256>, std::vector<B256>>> split_skip_weights(const SkipWeights& weights, uint64_t a);

// eq between a point of k + e coordinates and the skip point.
Result<B256> skip_eq_weights(const SkipWeights& weights, std::span<const B256> p);

// The weights record the claim builder keeps per claim point. The skip form
// weighs rows by `point`; the split form by low[t mod L] high[(t div L) mod H],
// which is the same weight, split for the evaluation batch. `point` is what the
// phase sums are computed from in both forms.
struct ClaimWeights {
  enum class Form : uint8_t { Skip = 0, Split = 1 };
  Form form = Form::Skip;
  SkipWeights point;
  // Split form only.
  std::vector<B256> low;          // L = 2^split
  std::vector<B256> high;         // H
  std::vector<B256> low_prefix;   // L + 1: entry i = low[0] + ... + low[i - 1]
  std::vector<B256> high_prefix;  // H + 1
  uint64_t split = 0;
  // (period a, end row m) -> entry i = the sum of w(t) over rows t < m with
  // t mod a = i. Starts empty and only grows; not for use by two threads at once.
  std::map<std::pair<uint64_t, uint64_t>, std::vector<B256>> phase_sums;

  static ClaimWeights skip_form(SkipWeights point);
  // split_skip_weights(point, a) with its prefix sums; its error passes on.
  static Result<ClaimWeights> split_form(SkipWeights point, uint64_t a);

  // The sum of w(t) over rows t < a; split form only (else an internal fault).
  B256 prefix_sum(uint64_t a) const;
};

// w(t) of either form; rows past the tables wrap.
B256 skip_row_weight(const ClaimWeights& weights, uint64_t t);

// The weighted sum of a periodic segment: values[i] (tower form) on the rows
// c + i + a j, i < a, j < b, the end row c + a b saturating. A value count
// other than a is an internal fault; a = 0 with no values sums nothing. Fills
// the record's phase-sum memo.
B256 skip_block_sums(ClaimWeights& weights, uint64_t a, uint64_t b, uint64_t c, std::span<const B256> values);

}  // namespace morvat
