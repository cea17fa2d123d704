/*
 * Builds the point set and Lagrange denominators of a skip from its plan, and works out the layout
 * of the stacked buffer of extended values. build_lane_domain does the arithmetic in B8 or B16;
 * SkipDomain::create lifts its result to B256, the skip_domain_in_lanes functions return it
 * unlifted, and new_b8 feeds its coset offsets to the byte-lane transform. The buffer functions
 * need no domain, just k and d, and skip_domain_offset_range relies on skip_extension_total to
 * fault on sizes that would overflow.
 */
#include "skip/skip_domain.h"

#include <new>

#include "field/inverse.h"
#include "field/subfield_embedding.h"
#include "platform/internal_fault.h"
#include "skip/skip_basis.h"

namespace morvat {
namespace {

template <class F>
F lane_inverse(F a) {
  if constexpr (std::is_same_v<F, B8>) {
    return b8_inverse(a);
  } else {
    return b16_inverse(a);
  }
}

template <class F>
Result<std::vector<F>> lane_skip_basis(uint64_t k, uint64_t d) {
  if constexpr (std::is_same_v<F, B8>) {
    return skip_cantor_basis_b8(k, d);
  } else {
    return skip_cantor_basis_b16(k, d);
  }
}

B256 embed(B8 v) { return B256::from_b128(embed_b8_cell(v.v)); }
B256 embed(B16 v) { return B256::from_b128(embed_b16_cell(v.v)); }

template <class F>
Result<LaneSkipDomain<F>> build_lane_domain(const SkipPlan& plan) {
  constexpr uint64_t bits = F::kBits;
  const uint64_t k = plan.k, d = plan.d;
  Result<std::vector<F>> basis_r = lane_skip_basis<F>(k, d);
  if (!basis_r.ok()) return basis_r.error();
  const std::vector<F>& basis = basis_r.value();
  const uint64_t log_d = skip_ceil_log2(d);
  // In B8 with k = 6, d = 4 gives 6 + 2 = 8 and fills the field, while d = 5 gives 6 + 3 = 9 and
  // is refused. This must precede the shifts by k below.
  if (d == 0 || k + log_d > bits) {
    if (k != 0) return ProverError::protocol("skip", kSkipDomainTooLarge);
    return ProverError::invariant(kSkipDomainNeedsSkip);
  }
  if (k == 0) return ProverError::invariant(kSkipDomainNeedsSkip);
  // k <= bits here, so the shift is defined.
  if (d > ((uint64_t{1} << bits) >> k)) return ProverError::protocol("skip", kSkipDomainTooLarge);
  const uint64_t extra = d < 2 ? 0 : log_d;
  if (basis.size() < k + extra) return ProverError::invariant(kSkipDomainNeedsSkip);

  const uint64_t block = uint64_t{1} << k;
  std::vector<F> a(block);
  // Clearing the lowest set bit of s gives a smaller index, already filled, so a point costs one
  // addition: a[6] = a[4] + basis[1] = basis[2] + basis[1].
  for (uint64_t s = 1; s < block; ++s) a[s] = a[s & (s - 1)] + basis[__builtin_ctzll(s)];
  LaneSkipDomain<F> out;
  out.plan = plan;
  out.coset_offsets.resize(d);
  for (uint64_t r = 1; r < d; ++r) out.coset_offsets[r] = out.coset_offsets[r & (r - 1)] + basis[k + __builtin_ctzll(r)];
  out.points.resize(d * block);
  for (uint64_t r = 0; r < d; ++r)
    for (uint64_t s = 0; s < block; ++s) out.points[r * block + s] = out.coset_offsets[r] + a[s];

  F p = F::one();
  // Starts at 1 because a[0] is zero and would wipe out the product.
  for (uint64_t s = 1; s < block; ++s) p = p * a[s];
  out.inv_subspace_product = lane_inverse(p);
  // Addition is also subtraction in characteristic 2, so this is the product of y - a[s]. It is
  // zero just when y lies in the subspace; the sum of two different coset offsets does not, so den
  // below has an inverse.
  auto vanishing = [&](F y) {
    F v = F::one();
    for (uint64_t s = 0; s < block; ++s) v = v * (y + a[s]);
    return v;
  };
  out.inv_denominators.resize(d);
  for (uint64_t r = 0; r < d; ++r) {
    F den = F::one();
    for (uint64_t j = 0; j < d; ++j)
      if (j != r) den = den * vanishing(out.coset_offsets[r] + out.coset_offsets[j]);
    // One value serves all 2^k points of coset r, since adding any a[s] to y only reorders the
    // factors of vanishing(y). With d = 1, den stays one.
    out.inv_denominators[r] = out.inv_subspace_product * lane_inverse(den);
  }
  return out;
}

template <class F>
SkipDomain embed_domain(const LaneSkipDomain<F>& lane) {
  SkipDomain out;
  out.inv_subspace_product = embed(lane.inv_subspace_product);
  out.plan = lane.plan;
  out.points.reserve(lane.points.size());
  for (F v : lane.points) out.points.push_back(embed(v));
  for (F v : lane.coset_offsets) out.coset_offsets.push_back(embed(v));
  for (F v : lane.inv_denominators) out.inv_denominators.push_back(embed(v));
  return out;
}

// Without this, SkipDomain::create would treat an unknown lane as B16, its untested last branch.
void check_lane(const SkipPlan& plan) {
  if (plan.lane != SkipLane::B8 && plan.lane != SkipLane::B16) internal_fault("skip plan with an unknown lane field");
}

}  // namespace

Result<SkipDomain> SkipDomain::create(const SkipPlan& plan) {
  check_lane(plan);
  // Products and inverses of lifted lane elements are the lifted lane results,
  // so the tables are computed in the lane field and lifted once.
  if (plan.lane == SkipLane::B8) {
    Result<LaneSkipDomain<B8>> lane = build_lane_domain<B8>(plan);
    if (!lane.ok()) return lane.error();
    return embed_domain(lane.value());
  }
  Result<LaneSkipDomain<B16>> lane = build_lane_domain<B16>(plan);
  if (!lane.ok()) return lane.error();
  return embed_domain(lane.value());
}

Result<ByteSkipTables> SkipDomain::new_b8(const SkipPlan& plan, uint64_t extra_cosets) {
  check_lane(plan);
  // Keeping extra_cosets below d keeps the span of offsets 1 .. extra_cosets inside coset_offsets,
  // which has d entries.
  if (plan.lane == SkipLane::B16 || extra_cosets >= plan.d) return ProverError::protocol("skip", "ss01");
  Result<LaneSkipDomain<B8>> lane = build_lane_domain<B8>(plan);
  if (!lane.ok()) return lane.error();
  if (plan.k == 0 || plan.k - 1 > 7) return ProverError::protocol("skip", "ss06");
  const std::optional<SkipBaseTransform<B8>> base = skip_base_transform<B8>(static_cast<uint32_t>(plan.k));
  if (!base) return ProverError::protocol("skip", "ss06");
  const std::span<const B8> offsets(lane.value().coset_offsets.data() + 1, extra_cosets);
  std::optional<ExtensionPlan<B8>> extension = ExtensionPlan<B8>::with_cosets(*base, offsets, extra_cosets);
  if (!extension) return ProverError::protocol("skip", "ss06");
  const uint64_t block = uint64_t{1} << plan.k;
  return ByteSkipTables{std::vector<PackedLanes<B8>>(block), std::vector<PackedLanes<B8>>(2 * block), std::move(*extension)};
}

Result<LaneSkipDomain<B8>> skip_domain_in_lanes_b8(const SkipPlan& plan) {
  check_lane(plan);
  if (plan.lane != SkipLane::B8) return ProverError::protocol("skip", kSkipDomainOtherLane);
  return build_lane_domain<B8>(plan);
}

Result<LaneSkipDomain<B16>> skip_domain_in_lanes_b16(const SkipPlan& plan) {
  check_lane(plan);
  if (plan.lane != SkipLane::B16) return ProverError::protocol("skip", kSkipDomainOtherLane);
  return build_lane_domain<B16>(plan);
}

uint64_t skip_extension_total(const SkipPlan& plan) {
  if (plan.d <= 1) return 0;
  // Halves the even factor, so the division is exact: d = 5 gives 5 * 2 = 10, d = 4 gives 2 * 3 =
  // 6. A product wrapped by a huge d is never used, as the next test refuses d above 2^32.
  const uint64_t tri = plan.d % 2 == 0 ? (plan.d / 2) * (plan.d - 1) : plan.d * ((plan.d - 1) / 2);
  if (plan.k >= 64 || (plan.d > (uint64_t{1} << 32)) || tri > (UINT64_MAX >> plan.k))
    internal_fault("skip_extension_total: the stacked buffer does not fit 64 bits");
  return tri << plan.k;
}

std::pair<uint64_t, uint64_t> skip_domain_offset_range(const SkipSegment& segment, const SkipPlan& plan) {
  const uint64_t total = skip_extension_total(plan);  // faults where the ranges would not fit 64 bits
  const uint64_t block = plan.d <= 1 ? 0 : uint64_t{1} << plan.k;
  const uint64_t main = plan.d == 0 ? 0 : (plan.d - 1) * block;
  if (segment.kind != SkipSegment::kDegree) return {0, main};
  const uint64_t b = segment.degree;
  // Leaving here also keeps b - 1 from wrapping below when b = 0.
  if (b < 2) {
    const uint64_t start = main;  // an empty segment where a degree-1 segment would begin
    return {start, start};
  }
  if (b >= plan.d) internal_fault("skip_domain_offset_range: a lower-degree segment of the plan's degree or above");
  // With k = 3 and d = 4, main is 24: degree 2 takes [24, 32) and degree 3 [32, 48), ending at the
  // total 6 * 8 = 48.
  const uint64_t start = main + ((b - 1) * (b - 2) / 2) * block;
  (void)total;
  return {start, start + (b - 1) * block};
}

}  // namespace morvat
