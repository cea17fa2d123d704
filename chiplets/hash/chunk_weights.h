#pragma once

// What the packed paths of the hash kernels share: chunks of 64 row pairs,
// the pairs' Eq weights, and the addition of one coefficient into the sums of
// the pairs a mask selects.

#include <cstdint>
#include <span>

#include "field/binary_field.h"

namespace morvat {

inline constexpr uint64_t kHashPairsPerChunk = 64;

// w[j] for pair m = 64 c + j: the Eq source's rows 2m and 2m + 1 added (the
// zerocheck weight the round evaluator uses), scale times the factor of
// coordinate i (p_i on bit i - 1 of m set, else 1 + p_i) for i = 1 .. L - 1.
// Zero for an empty point.
void chunk_pair_weights(const B256& scale, std::span<const B256> point, uint64_t c, B256 (&w)[64]);

// acc[j] += value for every set bit j of mask.
inline void add_at_bits(B256* acc, uint64_t mask, const B256& value) {
  while (mask != 0) {
    acc[__builtin_ctzll(mask)] += value;
    mask &= mask - 1;
  }
}

}  // namespace morvat
