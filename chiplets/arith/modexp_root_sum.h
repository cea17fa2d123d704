#pragma once

// The kernel levels of modexp_root_sum (chiplets/arith/modexp_kernel.h), for
// the dispatch in modexp_root_sum.cc and for the tests that compare them.

#include <span>

#include "chiplets/arith/modexp_kernel.h"

namespace morvat::detail::modexp {

// The reference twin: B256 products lane by lane.
B256Pair root_sum_portable(const ModexpKernel& k, const B256Pair* values);
// AVX2 with 256-bit VPCLMULQDQ, the two lanes in one register: any values,
// and values whose high halves are all zero (B128 arithmetic throughout).
B256Pair root_sum_avx2(const ModexpKernel& k, const B256Pair* values);
B256Pair root_sum_avx2_b128(const ModexpKernel& k, const B256Pair* values);

// Whether every value has a zero high half in both lanes.
bool all_in_b128(std::span<const B256Pair> values);

// The gathered values at point b, as KernelScratch::accumulate leaves them
// (b >= 2 from the slopes and the values at b - 1): values[i] is column i's
// y0 + p_b (y0 + y1). The step p_b + p_(b-1) must lie in B128 and be the same
// in both lanes (the interpolation points are). Returns whether every value
// has a zero high half. AVX2 twin of bring_to_point.
bool bring_values_avx2(std::span<const uint32_t> columns, std::span<const ColumnPair> pairs, const B128& step,
                       size_t b, B256Pair* values, B256Pair* slopes);

}  // namespace morvat::detail::modexp
