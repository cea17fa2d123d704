#pragma once

// The kernel levels of the IntArithKernel's sum at one point (the alpha-
// weighted sum of its 7n roots on the gathered values), for the kernel's
// dispatch and for the tests that compare them.

#include <cstddef>
#include <cstdint>

#include "field/b256_vector_ops.h"
#include "field/binary_field.h"

namespace morvat::detail::int_arith {

// positions: 4n + 6 (bits of a, b, result, carry, then the six flags);
// alphas: 7n cells; n at most 64.
B256Pair sum_portable(size_t n, const uint32_t* positions, const B256Pair* alphas, const B256Pair* values);
B256PairOut sum_avx2(size_t n, const uint32_t* positions, const B256Pair* alphas, const B256Pair* values);
// Values with zero high halves.
B256PairOut sum_avx2_b128(size_t n, const uint32_t* positions, const B256Pair* alphas, const B256Pair* values);

}  // namespace morvat::detail::int_arith
