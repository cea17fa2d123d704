#pragma once

// The point set of a skip: a k-dimensional subspace A of the lane field (row s
// of a block of 2^k rows stands at A[s], the sum of beta_j over the set bits j
// of s) and d - 1 further cosets B[r] + A, B[r] the sum of beta_(k+j) over the
// set bits j of r, with beta the lane field's Cantor basis of dimension
// k + ceil_log2(d). Point r 2^k + s is B[r] + A[s]. Beside the points the
// domain holds the Lagrange denominators: for every point x of coset r,
// den[r] = P prod over j != r of V(B[r] + B[j]) is the product of (x - y) over
// the other points y, with P = A[1] ... A[2^k - 1] and V the vanishing
// polynomial of A.
//
// Three forms: `SkipDomain` in B256 (lane elements lifted by the field
// embedding, high half zero), `LaneSkipDomain` in the lane field itself, and
// the B8 transform tables of the byte-lane skip kernel. Every caller builds
// its own domain from the plan; the domain is deterministic.

#include <cstdint>
#include <utility>
#include <vector>

#include "field/binary_field.h"
#include "platform/result.h"
#include "skip/extension_plan.h"
#include "skip/packable_field.h"
#include "skip/skip_plan.h"

namespace morvat {

inline constexpr const char* kSkipDomainTooLarge = "skip domain does not fit its lane field";
// An invariant error that carries this sentence in place of a site tag.
inline constexpr const char* kSkipDomainNeedsSkip = "skip domain needs a skip and a basis spanning it";
inline constexpr const char* kSkipDomainOtherLane = "skip domain requested in a field other than its lanes";

// The B8 tables of a block of 2^k byte lanes extended over e extra cosets.
struct ByteSkipTables {
  std::vector<PackedLanes<B8>> block_cells;  // 2^k, zero
  std::vector<PackedLanes<B8>> work_cells;   // 2^(k+1), zero
  ExtensionPlan<B8> extension;          // chains of B[1] .. B[e]
};

struct SkipDomain {
  B256 inv_subspace_product;           // P^-1
  SkipPlan plan;
  std::vector<B256> points;            // d 2^k
  std::vector<B256> coset_offsets;     // B[0] .. B[d - 1]
  std::vector<B256> inv_denominators;  // den[0]^-1 .. den[d - 1]^-1

  uint64_t block_size() const { return uint64_t{1} << plan.k; }

  // Errors, in this order: no Cantor basis of dimension m = skip_dimension
  // ("skip", kSkipNoBasis); d = 0 or k + ceil_log2(d) above the lane's bits
  // ("skip", kSkipDomainTooLarge, or the invariant kSkipDomainNeedsSkip when
  // k = 0); k = 0 (invariant); d 2^k above 2^bits ("skip", kSkipDomainTooLarge).
  static Result<SkipDomain> create(const SkipPlan& plan);

  // For a B8 plan and e < d extra cosets (else ("skip", "ss01")); the domain's
  // errors first, then ("skip", "ss06") when B8 has no Cantor basis of
  // dimension k or the chains cannot be allocated.
  static Result<ByteSkipTables> new_b8(const SkipPlan& plan, uint64_t extra_cosets);
};

// The same tables in the lane field F (B8 or B16), before embedding.
template <class F>
struct LaneSkipDomain {
  std::vector<F> points;
  std::vector<F> coset_offsets;
  std::vector<F> inv_denominators;
  SkipPlan plan;
  F inv_subspace_product;
};

// A plan of the other lane is ("skip", kSkipDomainOtherLane); then the errors
// of SkipDomain::create.
Result<LaneSkipDomain<B8>> skip_domain_in_lanes_b8(const SkipPlan& plan);
Result<LaneSkipDomain<B16>> skip_domain_in_lanes_b16(const SkipPlan& plan);

// A segment of the stacked extension buffer: the main segment (cosets 1 ..
// d - 1 of the full-degree terms) or the segment of the terms of a lower
// degree b (cosets 1 .. b - 1).
struct SkipSegment {
  static constexpr uint64_t kMain = 0;
  static constexpr uint64_t kDegree = 1;
  uint64_t kind = kMain;
  uint64_t degree = 0;
  friend bool operator==(const SkipSegment&, const SkipSegment&) = default;
};

// 2^k d (d - 1) / 2: the main segment of (d - 1) 2^k values, then one segment
// of (b - 1) 2^k values per degree b = 2 .. d - 1.
uint64_t skip_extension_total(const SkipPlan& plan);

// [start, end) of a segment: kind kDegree of degree b starts at
// 2^k ((d - 1) + (b - 1)(b - 2) / 2) and holds (b - 1) 2^k values; any other
// kind is [0, (d - 1) 2^k). A degree below 2 has an empty segment.
std::pair<uint64_t, uint64_t> skip_domain_offset_range(const SkipSegment& segment, const SkipPlan& plan);

}  // namespace morvat
