// AVX2 twins of the IntArithKernel's sum (the policies of
// lane_pair_ops_avx2.inc). Entered only at the AVX2 kernel level.

#include <immintrin.h>

#include "chiplets/arith/int_arith_sum.h"
#include "field/clmul_avx2.h"
#include "platform/cpu_features.h"
#include "program/inline_kernel.h"

MORVAT_BEGIN_AVX2_KERNELS

namespace morvat::detail::int_arith {
namespace {

using namespace avx2;

#include "chiplets/arith/lane_pair_ops_avx2.inc"
#include "chiplets/arith/int_arith_body.inc"

}  // namespace

// Named locals: the frame is realigned for them, whatever the caller's slot.
B256PairOut sum_avx2(size_t n, const uint32_t* positions, const B256Pair* alphas, const B256Pair* values) {
  const B256Pair r = int_arith_body<FullOps>(n, positions, alphas, values);
  return B256PairOut::of(r);
}

B256PairOut sum_avx2_b128(size_t n, const uint32_t* positions, const B256Pair* alphas, const B256Pair* values) {
  const B256Pair r = int_arith_body<B128Ops>(n, positions, alphas, values);
  return B256PairOut::of(r);
}

}  // namespace morvat::detail::int_arith

MORVAT_END_AVX2_KERNELS
