/*
 * Checks the gathered values and the challenge count against the kernel, then runs one root-sum
 * body under the policy that fits the kernel level. The body is included as text, so the portable
 * and AVX2 translation units each instantiate their own.
 */
#include "chiplets/arith/modexp_root_sum.h"

#include "chiplets/arith/lane_pair_ops.h"

#include <array>
#include <string>

#include "field/dispatch.h"
#include "platform/internal_fault.h"

namespace morvat {

namespace detail::modexp {

namespace {

using lane::PortableOps;

#include "chiplets/arith/modexp_root_body.inc"

}  // namespace

B256Pair root_sum_portable(const ModexpKernel& k, const B256Pair* values) {
  return root_sum_body<PortableOps>(k, values);
}

}  // namespace detail::modexp

B256Pair modexp_root_sum(const ModexpKernel& kernel, std::span<const B256Pair> values) {
  if (values.size() < kernel.columns().size())
    internal_fault("modexp_root_sum: " + std::to_string(values.size()) + " values for " +
                   std::to_string(kernel.columns().size()) + " columns");
  if (kernel.alpha_pairs.size() != kModexpRoots) internal_fault("modexp_root_sum: alpha count");
  using namespace detail::modexp;
  // The B128 body needs zero high halves, so the choice depends on the values of each call.
  if (kernel_level() >= KernelLevel::Avx2)
    return (detail::lane::all_in_b128(values) ? root_sum_avx2_b128(kernel, values.data())
                                              : root_sum_avx2(kernel, values.data()))
        .value();
  return root_sum_portable(kernel, values.data());
}

}  // namespace morvat
