#pragma once

// The kernel levels of modexp_root_sum (chiplets/arith/modexp_kernel.h), for
// the dispatch in modexp_root_sum.cc and for the tests that compare them.

#include <span>

#include "chiplets/arith/modexp_kernel.h"
#include "field/b256_vector_ops.h"

namespace morvat::detail::modexp {

// The reference twin: B256 products lane by lane.
B256Pair root_sum_portable(const ModexpKernel& k, const B256Pair* values);
// AVX2 with 256-bit VPCLMULQDQ, the two lanes in one register: any values,
// and values whose high halves are all zero (B128 arithmetic throughout).
B256PairOut root_sum_avx2(const ModexpKernel& k, const B256Pair* values);
B256PairOut root_sum_avx2_b128(const ModexpKernel& k, const B256Pair* values);

}  // namespace morvat::detail::modexp
