/*
 * Prepares the tables that the lane transforms read: first the base transform shared by a round,
 * then plans that copy it and add the layer offsets of their cosets. Twiddles are subset sums of
 * basis elements, with the coset offset added on top, so one table serves all cosets. For B16 a
 * plan also gets ready-made product tables, which are derived from its other fields and so are
 * built last. Failed allocations while a plan is built come back as an empty optional, which the
 * list builder turns into an error.
 */
#include "skip/extension_plan.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "field/cantor_basis.h"
#include "platform/internal_fault.h"

namespace morvat {
namespace {

uint64_t check_below_64(uint64_t index) {
  if (index >= 64) internal_fault("extension plan: twiddle basis index past the 64 slots");
  return index;
}

template <class F>
Result<CantorBasis<F>, CantorError> lane_cantor_basis(uint64_t dim) {
  if constexpr (std::is_same_v<F, B8>) return cantor_basis_b8(dim);
  if constexpr (std::is_same_v<F, B16>) return cantor_basis_b16(dim);
  if constexpr (std::is_same_v<F, B32>) return cantor_basis_b32(dim);
  if constexpr (std::is_same_v<F, B64>) return cantor_basis_b64(dim);
  if constexpr (std::is_same_v<F, B128>) return cantor_basis_b128(dim);
}

// The twiddle of block j at a layer with offset o: o + twiddles[j mod T] +
// the basis slots above the table for the bits of j / T.
template <class F>
F plan_twiddle(const ExtensionPlan<F>& plan, F o, uint64_t j) {
  // The size must be a nonzero power of two: it is used as a mask, and counting the trailing zeros
  // of 0 is undefined.
  const uint64_t t = plan.twiddles.size();
  const uint32_t t_log = static_cast<uint32_t>(__builtin_ctzll(t));
  F w = o + plan.twiddles[j & (t - 1)];
  // The table uses up basis slots 1 .. t_log, so the bits above it start at slot t_log + 1. With
  // 1,024 entries, j = 1025 gives twiddles[1] + basis[11].
  for (uint64_t q = j >> t_log, b = 0; q != 0; q >>= 1, ++b)
    if ((q & 1) != 0) w = w + plan.basis[check_below_64(t_log + 1 + b)];
  return w;
}

void add_split_tables(ExtensionPlan<B16>& plan) {
  const uint32_t k = plan.k;
  // Returning early leaves split_tables empty, which makes the driver take its general path.
  if (k < 4 || k > 10 || plan.twiddles.empty() || (plan.twiddles.size() & (plan.twiddles.size() - 1)) != 0) return;
  const uint64_t block = uint64_t{1} << k;
  const uint64_t cosets = plan.chains.size() / k;
  plan.split_tables.reserve((1 + cosets) * (block - 1));
  // Transform 0 is the interpolation with zero offsets, and transform c uses the chain of coset c
  // - 1. One transform with k = 4 has 8 + 4 + 2 + 1 = 15 tables.
  for (uint64_t c = 0; c <= cosets; ++c)
    for (uint32_t i = 0; i < k; ++i) {
      const B16 o = c == 0 ? B16{} : plan.chains[(c - 1) * k + i];
      for (uint64_t j = 0; j < (block >> (i + 1)); ++j) plan.split_tables.push_back(split_mul_table16(plan_twiddle(plan, o, j)));
    }
  plan.split_chains = plan.chains;
}

}  // namespace

template <class F>
std::optional<SkipBaseTransform<F>> skip_base_transform(uint32_t k) {
  if (k == 0 || k > 63) return std::nullopt;
  const Result<CantorBasis<F>, CantorError> r = lane_cantor_basis<F>(k);
  if (!r.ok()) return std::nullopt;
  const CantorBasis<F>* basis = &r.value();
  SkipBaseTransform<F> base;
  base.basis = basis->elements;
  base.dimension = k;
  base.k = k;
  // Entries use basis elements 1 .. t, and t <= k - 1 keeps them inside the k elements asked for.
  const uint32_t t = std::min(k - 1, kSkipTwiddleTableLog);
  base.twiddles.reserve(size_t{1} << t);
  base.twiddles.push_back(F{});
  // Each pass appends a copy of the list shifted by one basis element. For k = 3 the result is 0,
  // b1, b2, b1 + b2, where bj is element j; for k = 1 it is the single entry 0.
  for (uint32_t j = 1; j <= t; ++j) {
    const size_t have = base.twiddles.size();
    for (size_t e = 0; e < have; ++e) base.twiddles.push_back(base.twiddles[e] + basis->elements[j]);
  }
  return base;
}

template <class F>
std::optional<ExtensionPlan<F>> ExtensionPlan<F>::with_cosets(const SkipBaseTransform<F>& base,
                                                             std::span<const F> offsets, uint64_t n) {
  if (n > offsets.size()) internal_fault("ExtensionPlan::with_cosets: more cosets than offsets");
  const uint64_t k = base.k;
  // Guards the product n k used for the reserve.
  if (k != 0 && n > UINT64_MAX / k) return std::nullopt;
  try {
    ExtensionPlan plan;
    plan.twiddles = base.twiddles;
    plan.chains.reserve(n * k);
    for (uint64_t c = 0; c < n; ++c) {
      F v = offsets[c];
      for (uint64_t i = 0; i < k; ++i) {
        plan.chains.push_back(v);
        // The value pushed for layer i is stored before it is advanced, so layer 0 sees the raw
        // offset.
        v = v * v + v;
      }
    }
    plan.basis = base.basis;
    plan.dimension = base.dimension;
    plan.n = n;
    plan.k = base.k;
    // Reads the twiddles, basis, chains and k set above, so it has to stay after them.
    if constexpr (std::is_same_v<F, B16>) add_split_tables(plan);
    return plan;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

template <class F>
Result<std::vector<ExtensionPlan<F>>> skip_extension_plans(const SkipBaseTransform<F>& base,
                                                           std::span<const F> offsets, uint64_t d) {
  std::vector<ExtensionPlan<F>> plans;
  // Each plan takes a prefix of the same offsets, so offsets needs at least d - 1 entries; fewer
  // end in the internal fault of with_cosets.
  for (uint64_t n = 1; n < d; ++n) {
    std::optional<ExtensionPlan<F>> plan = ExtensionPlan<F>::with_cosets(base, offsets, n);
    if (!plan) return ProverError::protocol("skip", "ss06");
    plans.push_back(std::move(*plan));
  }
  return plans;
}

// The template bodies live in this source file, so each lane field in use needs its explicit
// instantiation here.
#define MORVAT_EXTENSION_PLAN(F)                                                                            \
  template std::optional<SkipBaseTransform<F>> skip_base_transform<F>(uint32_t);                            \
  template struct ExtensionPlan<F>;                                                                         \
  template Result<std::vector<ExtensionPlan<F>>> skip_extension_plans<F>(const SkipBaseTransform<F>&,      \
                                                                          std::span<const F>, uint64_t);
MORVAT_EXTENSION_PLAN(B8)
MORVAT_EXTENSION_PLAN(B16)
MORVAT_EXTENSION_PLAN(B32)
MORVAT_EXTENSION_PLAN(B64)
MORVAT_EXTENSION_PLAN(B128)
#undef MORVAT_EXTENSION_PLAN

}  // namespace morvat
