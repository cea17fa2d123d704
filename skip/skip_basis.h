#pragma once

// The small field services of the univariate skip: the Cantor basis of a
// skip domain in its lane field, the B16 lane inverse, an inverse of B256
// without the zero test, and the extension of one block onto three cosets.
// The B8 lane inverse and the batch inverse of B256 are the field's own
// (`b8_inverse`, `b256_inverse_batch`).

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "field/additive_ntt.h"
#include "field/binary_field.h"
#include "platform/result.h"

namespace morvat {

// The text of every failure of the basis services.
inline constexpr const char* kSkipNoBasis = "lane field has no Cantor basis of the skip's dimension";

// beta_0 .. beta_(m-1) of the lane field, m = skip_dimension(k, d). The B8
// chain is 01 bd e0 50 a3 49 b4 da (polynomial form) and ends there; a
// dimension of 0, one above the field's bits or a step without a root is the
// Protocol error ("skip", kSkipNoBasis).
Result<std::vector<B8>> skip_cantor_basis_b8(uint64_t k, uint64_t d);
Result<std::vector<B16>> skip_cantor_basis_b16(uint64_t k, uint64_t d);

// The inverse of a polynomial-form B16 through the tower form; 0 for 0.
B16 b16_inverse(B16 a);

// The inverse of a non-zero polynomial-form B256; zero gives zero.
B256 b256_inverse_unchecked(const B256& a);

// Extends one block of b values, given on the transform's subspace (point p =
// sum of basis[j] over the set bits j of p), to the cosets shifts[0..2] + that
// subspace: output[c b + p] is the block polynomial at shifts[c] + point p.
// work keeps the coefficients; coefficients is scratch for each evaluation.
// input and work must hold b = transform.size() values each, coefficients b
// and output at least 3 b (else an internal fault); a transform that refuses
// the length is the Protocol error ("skip", "ss06").
Status inline_skip_extend(const AdditiveNtt& transform, const std::array<B256, 3>& shifts,
                          std::span<const B256> input, std::span<B256> work, std::span<B256> coefficients,
                          std::span<B256> output);

}  // namespace morvat
