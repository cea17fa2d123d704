/*
 * Carries values of a polynomial from sampled points to other places, in two independent ways that
 * share no state. A single point is reached by the Lagrange formula with all denominators inverted
 * together; cosets are reached by one inverse transform and then one forward transform per shift.
 * Sums stand for differences, since the field has characteristic two.
 */
#include "sumcheck/round_interpolation.h"

#include <algorithm>

#include "field/inverse.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "sumcheck/sumcheck_state.h"

namespace morvat {

B256 eval_round_poly(std::span<const B256> values, const B256& r) {
  constexpr size_t kMax = 16;
  const size_t n = values.size();
  if (n > kMax) [[unlikely]]
    internal_fault("Degree too large for stack buffer");
  if (n == 0) return B256::zero();
  if (n == 1) return tower_to_poly(values[0]);
  B256 x[kMax], d[kMax], prefix[kMax + 1];
  B256 product = B256::one();
  for (size_t i = 0; i < n; ++i) {
    x[i] = interpolation_point(i);
    // Besides saving the inversion, this return keeps each r + x_i below nonzero; a single zero
    // would leave the shared product of denominators without an inverse.
    if (r == x[i]) return tower_to_poly(values[i]);
  }
  for (size_t i = 0; i < n; ++i) {
    const B256 diff = r + x[i];
    product = product * diff;
    // Builds (r + x_i) times the product of x_i + x_j over j != i, so product / d[i] is the
    // Lagrange weight. With n = 2, weight 0 is (r + x_1) / (x_0 + x_1).
    B256 di = diff;
    for (size_t j = 0; j < n; ++j)
      if (j != i) di = di * (x[i] + x[j]);
    d[i] = di;
  }
  // One inversion for all denominators: prefix products, then back.
  prefix[0] = B256::one();
  for (size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] * d[i];
  const std::optional<B256> total = b256_inverse(prefix[n]);
  if (!total) [[unlikely]]
    internal_fault("eval_round_poly: a zero denominator");
  B256 inv = *total, sum = B256::zero();
  // On entry to step i, inv is the inverse of d[0] .. d[i]: prefix[i] cancels all but d[i], and
  // multiplying by d[i] prepares step i - 1.
  for (size_t i = n; i-- > 0;) {
    const B256 inv_d = inv * prefix[i];
    inv = inv * d[i];
    sum += tower_to_poly(values[i]) * product * inv_d;
  }
  return sum;
}

Status skip_extend_blocks(const SkipExtensionContext& context, std::span<const B256> block, std::span<B256> scratch,
                          std::span<B256> scratch2, std::span<B256> out) {
  const size_t b = block.size();
  if (scratch.size() != b) [[unlikely]]
    internal_fault("skip_extend_blocks: scratch is not one block long");
  if (context.ntt.size() != b) return ProverError::protocol("skip", "ss06");
  std::copy(block.begin(), block.end(), scratch.begin());
  if (!context.ntt.inverse(scratch, B256::zero()).ok()) return ProverError::protocol("skip", "ss06");
  if (!context.shifts.empty() && (scratch2.size() != b || context.coset_len != b)) [[unlikely]]
    internal_fault("skip_extend_blocks: a coset is not one block long");
  if (out.size() < context.shifts.size() * b) [[unlikely]]
    internal_fault("skip_extend_blocks: output shorter than the cosets");
  for (size_t c = 0; c < context.shifts.size(); ++c) {
    // The transform works in place, so the coefficients stay in scratch and each coset starts from
    // a new copy.
    std::copy(scratch.begin(), scratch.end(), scratch2.begin());
    if (!context.ntt.forward(scratch2, context.shifts[c]).ok()) return ProverError::protocol("skip", "ss06");
    std::copy(scratch2.begin(), scratch2.end(), out.begin() + static_cast<ptrdiff_t>(c * b));
  }
  return Status();
}

}  // namespace morvat
