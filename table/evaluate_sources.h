#pragma once

// A table's sources at its claim point, all in one call: per source the pair
// (value, next value) of table/source_collects.h, the next value computed
// only when bit 0 of the source's claim byte is set (0 otherwise). Bits of one
// packed column (PackedBit sources over the same cells with equal claim
// bytes, at least two distinct bits) are evaluated together: each row of the
// column is read once for all of them, and a block of rows costs one table
// read per bit instead of one addition per set bit. Every other source goes
// its own way, in parallel over the sources and over each source's blocks.
// Results are in source order and do not depend on the thread count.

#include <cstdint>
#include <span>
#include <vector>

#include "field/b256_vector_ops.h"
#include "platform/result.h"
#include "program/poly_variant.h"
#include "table/split_eq_weights.h"

namespace morvat {

// One pair a source; Invariant "pe01" when the claim bytes are not one a
// source (nothing is evaluated then).
Result<std::vector<B256Pair>> evaluate_sources(std::span<const PolyVariant> sources,
                                               std::span<const uint8_t> claim_bytes, const SplitEqWeights& weights);

}  // namespace morvat
