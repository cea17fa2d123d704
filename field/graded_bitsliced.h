#pragma once

// 64 independent polynomials over GF(2) in z, u, v (z-degree below 4,
// (u, v)-degree at most 3), bit-sliced: bit b of every word is instance b.
// Word 10 z + m holds block z and monomial m, the monomials of degree <= 3 in
// u, v ordered by degree and then by the exponent of v.

#include <array>
#include <cstdint>

namespace morvat {

using GradedBitsliced = std::array<uint64_t, 40>;

// First index of each degree, then deg(m), then the exponent of v in m.
inline constexpr std::array<uint64_t, 24> kGradedMonomialTable = {
    0, 1, 3, 6,                    //
    0, 1, 1, 2, 2, 2, 3, 3, 3, 3,  //
    0, 0, 1, 0, 1, 2, 0, 1, 2, 3,
};

GradedBitsliced add_b256_array10(const GradedBitsliced& a, const GradedBitsliced& b);

// The product truncated to z-degree 3. A pair of non-zero words whose (u, v)
// degrees add up past 3 is an internal fault.
GradedBitsliced graded_product_bitsliced(const GradedBitsliced& a, const GradedBitsliced& b);

}  // namespace morvat
