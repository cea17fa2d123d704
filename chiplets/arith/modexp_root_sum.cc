#include "chiplets/arith/modexp_root_sum.h"

#include <array>
#include <string>

#include "field/dispatch.h"
#include "platform/internal_fault.h"

namespace morvat {

namespace detail::modexp {

namespace {

struct PortableOps {
  using V = B256Pair;
  static V load(const B256Pair* values, uint32_t p) { return values[p]; }
  static V cst(const B256Pair& c) { return c; }
  static V add(const V& a, const V& b) { return pair_add(a, b); }
  static V mul(const V& a, const V& b) { return pair_mul(a, b); }
  static V mulc(const V& a, const V& c) { return pair_mul(a, c); }
  static V sq(const V& a) { return {B256::square(a.first), B256::square(a.second)}; }
  using P = V;
  static P prepare(const V& a) { return a; }
  static V mulp(const V& b, const P& a) { return pair_mul(b, a); }

  class Acc {
   public:
    explicit Acc(const B256Pair* alphas) : alphas_(alphas) {}
    void root(const V& v) {
      sum_ = pair_add(sum_, pair_mul(alphas_[next_], v));
      ++next_;
    }
    size_t next() const { return next_; }
    B256Pair result() const { return sum_; }

   private:
    const B256Pair* alphas_;
    B256Pair sum_{};
    size_t next_ = 0;
  };
};

#include "chiplets/arith/modexp_root_body.inc"

}  // namespace

B256Pair root_sum_portable(const ModexpKernel& k, const B256Pair* values) {
  return root_sum_body<PortableOps>(k, values);
}

bool all_in_b128(std::span<const B256Pair> values) {
  uint64_t high = 0;
  for (const B256Pair& v : values) high |= v.first.c1.lo | v.first.c1.hi | v.second.c1.lo | v.second.c1.hi;
  return high == 0;
}

}  // namespace detail::modexp

B256Pair modexp_root_sum(const ModexpKernel& kernel, std::span<const B256Pair> values) {
  if (values.size() < kernel.columns().size())
    internal_fault("modexp_root_sum: " + std::to_string(values.size()) + " values for " +
                   std::to_string(kernel.columns().size()) + " columns");
  if (kernel.alpha_pairs.size() != kModexpRoots) internal_fault("modexp_root_sum: alpha count");
  using namespace detail::modexp;
  if (kernel_level() >= KernelLevel::Avx2)
    return all_in_b128(values) ? root_sum_avx2_b128(kernel, values.data()) : root_sum_avx2(kernel, values.data());
  return root_sum_portable(kernel, values.data());
}

}  // namespace morvat
