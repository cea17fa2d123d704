// AVX2 twins of modexp_root_sum (the policies of lane_pair_ops_avx2.inc).
// Entered only at the AVX2 kernel level (after
// cpu_features().has_avx2_kernels()).

#include <immintrin.h>

#include <array>

#include "chiplets/arith/modexp_root_sum.h"
#include "field/clmul_avx2.h"
#include "platform/cpu_features.h"
#include "platform/internal_fault.h"

MORVAT_BEGIN_AVX2_KERNELS

namespace morvat::detail::modexp {
namespace {

using namespace avx2;

#include "chiplets/arith/lane_pair_ops_avx2.inc"
#include "chiplets/arith/modexp_root_body.inc"

}  // namespace

// Named locals: the frame is realigned for them, whatever the caller's slot.
B256PairOut root_sum_avx2(const ModexpKernel& k, const B256Pair* values) {
  const B256Pair r = root_sum_body<FullOps>(k, values);
  return B256PairOut::of(r);
}

B256PairOut root_sum_avx2_b128(const ModexpKernel& k, const B256Pair* values) {
  const B256Pair r = root_sum_body<B128Ops>(k, values);
  return B256PairOut::of(r);
}

}  // namespace morvat::detail::modexp

MORVAT_END_AVX2_KERNELS
