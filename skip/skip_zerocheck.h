#pragma once

// The skipped zerocheck of one table: its first k variables in one univariate
// round. Every block of 2^k rows is read as polynomials on the skip domain's
// subspace, extended to the d - 1 further cosets, the composition evaluated
// there and summed over the blocks: the result is the skip polynomial on the
// d 2^k domain points, coset 0 first. Eq-factored constraints run in the
// narrowest lane field that holds their cells and coefficients (the column
// kernels of the skip round) or in an inline skip kernel; the rest, and every
// plain term, in B256 through the row kernel. It draws no challenge and
// touches no transcript.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/result.h"
#include "program/inline_kernel.h"
#include "program/sumcheck_input.h"
#include "skip/skip_plan.h"
#include "skip/skip_round.h"

namespace morvat {

// The lane class of source i of the list (the classes of its parts already
// known for a combination).
SkipSourceClass classify_skip_source(std::span<const PolyVariant> sources, uint64_t i,
                                     std::span<const SkipSourceClass> earlier);

// Bits of a lane that hold the tower form of c: 8, 16, 32, 64 or 128, none
// past 128.
std::optional<uint64_t> skip_coefficient_width(const B256& c);

// The skip polynomial, d 2^k values in polynomial form, entry j 2^k + i at
// domain point j 2^k + i: coset 0 carries the plain terms only, cosets 1 ..
// d - 1 the whole composition. Errors: k = 0 or fewer rows than a block
// (invariant "ss03"); the domain's errors; no transform of the block
// ("skip", "ss04"); an eq source that is not an Eq ("skip", "ss05") or has
// fewer than k coordinates ("skip", "ss02"); the skip rounds', kernels' and
// row kernel's errors (the cancellation among them) unchanged; a broken
// lower-degree slot (invariant "ss07") or coset value (invariant "ss08").
// One thread, or any number: the same values.
Result<std::vector<B256>> skip_zerocheck(const SumcheckInput& input, const SkipPlan& plan, uint64_t threads,
                                         std::span<const std::unique_ptr<InlineKernel>> kernels,
                                         const std::atomic<uint8_t>* cancel);

}  // namespace morvat
