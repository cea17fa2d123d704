#pragma once

// The soundness budget per Fiat-Shamir phase: for each phase the number N of
// ways a cheating prover could win it (counted against the 2^256 elements of
// a challenge, in saturating 128-bit integers) gives 256 - ceil(log2 N) bits,
// and the proof is refused when a phase falls below min_security_bits. With
// zero knowledge the outer statement's code is sized and checked too. Runs
// once, after the FoldPool layout and before any commitment.

#include <cstdint>
#include <optional>
#include <span>

#include "commit/fold_pool.h"
#include "commit/proof_config.h"
#include "platform/result.h"
#include "program/permutation_check.h"
#include "skip/skip_plan.h"

namespace morvat {

// What the budget reads of one table, the chiplet tables in order, then the
// main table. Every table has a shape.
struct SoundnessTable {
  const TableProofShape* shape = nullptr;
  uint64_t ast_roots = 0;
  uint64_t boundary_constraints = 0;
  std::span<const PermutationCheck> endpoints;
};

struct SoundnessBudget {
  std::optional<uint64_t> skip_round;  // only when some table skips
  uint64_t bus_draw = 0;
  uint64_t zerocheck_draw = 0;
  uint64_t sumcheck_round = 0;
  uint64_t eval_batch_draw = 0;
  uint64_t eval_sumcheck_round = 0;
  std::optional<uint64_t> outer;  // only with zero knowledge
  friend bool operator==(const SoundnessBudget&, const SoundnessBudget&) = default;
};

// The Johnson regime's list factor: the least L with 4 L^2 >= 16641 2^a; 1
// in the unique-decoding regime.
uint64_t johnson_list_factor(const FoldPool& pool);

// Whether some column of some table of the pool is not B128.
bool has_non_b128_column(const FoldPool& pool);

// The budget, or the first failing check in the order "skip round" (only
// when a table skips), "bus draw", "zerocheck draw", "sumcheck round", "eval
// batch draw", "eval sumcheck round", then the outer code (zero knowledge).
// A table without a shape is Invariant "lp23".
Result<SoundnessBudget> security_estimate(const ProofConfig& config, const FoldPool& pool,
                                          std::span<const SoundnessTable> tables);

}  // namespace morvat
