#pragma once

// What the lane drivers need to extend a block of 2^k rows of a lane field
// over n further cosets of the block's subspace: the twiddle table and Cantor
// basis of an additive NTT of the lane field over the block, and per coset
// the chain of its k layer offsets o, o^2 + o, ... (the subspace polynomials
// of the basis at the coset's offset), so that no driver squares during a
// transform. A skip round builds one plan per coset count 1 .. d - 1 once and
// shares the list read-only with every worker.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "field/binary_field.h"
#include "field/lane_ntt_split16.h"
#include "platform/result.h"

namespace morvat {

// The twiddle table has at most 2^10 entries; drivers form the rest of a
// twiddle from basis slots.
inline constexpr uint32_t kSkipTwiddleTableLog = 10;

// The part every plan of a skip round shares.
template <class F>
struct SkipBaseTransform {
  std::vector<F> twiddles;  // 2^min(k - 1, 10): entry j = sum of basis[1 + b] over the set bits b of j
  std::array<F, 64> basis{};  // a Cantor basis of dimension `dimension`; the other slots zero
  uint64_t dimension = 0;
  uint32_t k = 0;
};

// The base transform of a block of 2^k points of F, from F's Cantor basis of
// dimension k; none when k is 0, above 63 or above F's own limit.
template <class F>
std::optional<SkipBaseTransform<F>> skip_base_transform(uint32_t k);

template <class F>
struct ExtensionPlan {
  std::vector<F> twiddles;
  std::array<F, 64> basis{};
  uint64_t dimension = 0;
  std::vector<F> chains;  // n k entries: coset j's chain at j k .. j k + k - 1
  uint64_t n = 0;
  uint32_t k = 0;
  // B16 only, 4 <= k <= 10: the product tables of every twiddle the driver's
  // split form uses, the interpolation's layers 0 .. k - 1 (block j of layer
  // i at 2^k - 2^(k - i) + j), then each coset's in the same order, 2^k - 1
  // a transform. The chains they were made for come with them: a plan whose
  // chains differ takes the other path.
  std::vector<SplitMulTable16> split_tables;
  std::vector<F> split_chains;

  // The base's tables with the chains of offsets[0 .. n). n above the number
  // of offsets is an internal fault; none when n k overflows or memory runs
  // out.
  static std::optional<ExtensionPlan> with_cosets(const SkipBaseTransform<F>& base, std::span<const F> offsets,
                                                   uint64_t n);
};

// plans[j] = with_cosets(base, offsets, j + 1) for j < d - 1: plan j extends a
// block over cosets 1 .. j + 1. Empty for d <= 1. A plan that cannot be built
// is the Protocol error ("skip", "ss06").
template <class F>
Result<std::vector<ExtensionPlan<F>>> skip_extension_plans(const SkipBaseTransform<F>& base,
                                                           std::span<const F> offsets, uint64_t d);

}  // namespace morvat
