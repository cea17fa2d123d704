/*
 * Provides lane bases, two inverses and the extension of one block onto three cosets. The basis
 * functions derive the dimension m from k and d, ask the field for its Cantor basis and pass the
 * answer through lane_basis, which turns a failure or a basis of another dimension into one
 * Protocol error. inline_skip_extend runs one inverse transform, then three forward ones from the
 * same coefficients.
 */
#include "skip/skip_basis.h"

#include <algorithm>

#include "field/cantor_basis.h"
#include "field/inverse.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "skip/skip_plan.h"

namespace morvat {
namespace {

template <class F>
Result<std::vector<F>> lane_basis(const Result<CantorBasis<F>, CantorError>& r, uint64_t m) {
  if (!r.ok() || r.value().dim != m) return ProverError::protocol("skip", kSkipNoBasis);
  return std::vector<F>(r.value().elements.begin(), r.value().elements.begin() + m);
}

}  // namespace

Result<std::vector<B8>> skip_cantor_basis_b8(uint64_t k, uint64_t d) {
  const uint64_t m = skip_dimension(k, d);
  if (m == 0 || m > 8) return ProverError::protocol("skip", kSkipNoBasis);
  return lane_basis(cantor_basis_b8(m), m);
}

Result<std::vector<B16>> skip_cantor_basis_b16(uint64_t k, uint64_t d) {
  const uint64_t m = skip_dimension(k, d);
  return lane_basis(cantor_basis_b16(m), m);
}

B16 b16_inverse(B16 a) { return {tower_to_b16(b16_tower_inverse(b16_to_tower(a.v)))}; }

B256 b256_inverse_unchecked(const B256& a) { return b256_inverse(a).value_or(B256::zero()); }

Status inline_skip_extend(const AdditiveNtt& transform, const std::array<B256, 3>& shifts,
                          std::span<const B256> input, std::span<B256> work, std::span<B256> coefficients,
                          std::span<B256> output) {
  const size_t b = input.size();
  // Dividing the output length avoids an overflow in 3 b.
  if (work.size() != b || coefficients.size() != b || output.size() / 3 < b)
    internal_fault("inline_skip_extend: block, work, coefficient and output lengths disagree");
  std::copy(input.begin(), input.end(), work.begin());
  if (!transform.inverse(work, B256::zero()).ok()) return ProverError::protocol("skip", "ss06");
  for (size_t c = 0; c < 3; ++c) {
    // The forward transform works in place, so each coset starts from a fresh copy and work keeps
    // the coefficients for the next.
    std::copy(work.begin(), work.end(), coefficients.begin());
    if (!transform.forward(coefficients, shifts[c]).ok()) return ProverError::protocol("skip", "ss06");
    std::copy(coefficients.begin(), coefficients.end(), output.begin() + c * b);
  }
  return {};
}

}  // namespace morvat
