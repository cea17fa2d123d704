#pragma once

// The SHA-256 kernel's rounds once every cell it reads is an owned vector of
// B256 values (after the lazy-fold window materialised the bit cells): one
// pass over the table, two row pairs a step in the two lanes, each step's
// line coefficients Q0, Q1, Q2 from the per-pair evaluation
// (sha256_evaluate.h) weighted by the pair's Eq weight and summed, and the
// sums brought to the points once at the end. The values are those of the
// per-pair path; the pass only reads the vectors directly in place of the
// round evaluator's per-source records, and applies the points once a round
// in place of once a pair.

#include <cstdint>
#include <span>

#include "chiplets/hash/sha256_kernel.h"
#include "program/inline_kernel.h"
#include "sumcheck/column_source.h"

namespace morvat {

// Whether round `bound` (at least 1) can take the pass: every cell of the
// kernel's columns owned.
bool sha256_owned_supported(const Sha256Kernel& kernel, uint64_t bound, std::span<const ColumnSource> sources);

// The pass: adds the round's sums from output entry 1 on (one entry per
// point). Ranges of steps in order on one thread, or on the pool collected in
// range order.
void sha256_evaluate_owned(const Sha256Kernel& kernel, const PackedRoundArgs& args);

}  // namespace morvat
