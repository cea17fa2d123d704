#pragma once

// The evaluation batch over the evaluator's view of the pool, its claim
// coefficients drawn from a source: prove_eval_batch (table/eval_batch.h)
// runs it with the FoldPool's claim weights; tests run it over pools of their
// own.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "table/eval_batch.h"
#include "table/eval_lanes.h"

namespace morvat::detail {

// Per table, in table order: its coefficients for eta (as drawn) and the
// block challenges (polynomial form).
using ClaimCoefficientSource =
    std::function<Result<std::vector<EvalCoefficients>>(const B256& eta, std::span<const B256> rho)>;

Result<EvalBatchOutput> run_eval_batch(const EvalPoolView& pool, std::span<const EvalClaimRecord> claims,
                                       std::span<const MaskStream* const> streams, Transcript& transcript,
                                       const std::atomic<uint8_t>* cancel, OneTimePad* pad,
                                       const ClaimCoefficientSource& coefficients);

// X: the sum over tables and columns of m_F (A1 + b_t A2), A1 the column's
// claimed slice values and A2 its next-row ones, slice j through the column
// type's weight map and placed at T_(j w).
Result<B256> masked_initial_claim(const EvalPoolView& pool, std::span<const EvalClaimRecord> claims,
                                  std::span<const EvalCoefficients> coefficients, std::span<const B256> mixing);

}  // namespace morvat::detail
