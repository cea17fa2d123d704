#pragma once

// Whether a table's zerocheck skips its first variables, and how: a skip of k
// variables reads every block of 2^k consecutive rows as a polynomial on a
// k-dimensional subspace of a small lane field (B8 or B16) and extends it to
// d cosets of that subspace, d the table's sumcheck degree. The decision reads
// only the table's proof shape, so every caller that recomputes it from the
// same shape (the table prover, the soundness estimate, the claim builder)
// reaches the same plan.

#include <cstdint>
#include <span>

#include "program/column_type.h"
#include "program/table_shape.h"

namespace morvat {

enum class SkipLane : uint8_t {
  B8 = 0,
  B16 = 1,
};

// k = 0 is no skip, and then the whole plan is zero.
struct SkipPlan {
  uint64_t k = 0;  // skipped variables
  uint64_t d = 0;  // cosets of the domain: d 2^k points
  SkipLane lane = SkipLane::B8;

  bool skips() const { return k != 0; }
  friend bool operator==(const SkipPlan&, const SkipPlan&) = default;
};

// The per-table facts the skip, the soundness estimate and the outer-code
// sizing read.
struct TableProofShape {
  uint64_t num_vars = 0;  // 2^num_vars rows
  uint64_t num_columns = 0;
  uint64_t degree = 0;  // sumcheck degree, at most 15
  uint64_t helper_groups = 0;
  uint64_t helper_planes = 0;
  uint64_t helper_lanes = 0;
  uint64_t mul_nodes = 0;
  uint64_t mask_columns = 0;
  uint64_t extra_claims = 0;
  bool bit_plane_claims = false;
  bool narrow_columns = false;  // some column is not B128
  bool force_b16_lanes = false;  // a skip of this table must use B16 lanes

  friend bool operator==(const TableProofShape&, const TableProofShape&) = default;
};

// What the proof shape takes of the table's fold-pool record; the pool fills it.
struct FoldTableFacts {
  uint64_t num_vars = 0;
  std::span<const ColumnType> column_types;
  uint64_t mask_columns = 0;
  uint64_t extra_claims = 0;
  bool bit_plane_claims = false;
};

TableProofShape table_proof_shape(const TableShape& shape, const FoldTableFacts& table);

// Pure; reads num_vars, degree and force_b16_lanes only.
SkipPlan choose_skip(const TableProofShape& shape);

// Field elements the table's zerocheck and sumcheck reveal: d values per
// ordinary round, the skip polynomial less the value its claim implies, and
// the evaluation and helper claims.
uint64_t zerocheck_scalar_count(const TableProofShape& shape);

// Bits needed for x - 1: 0 for x <= 1, 1 for 2, 2 for 3 and 4, 3 for 5 .. 8.
constexpr uint64_t skip_ceil_log2(uint64_t x) { return x <= 1 ? 0 : 64 - static_cast<uint64_t>(__builtin_clzll(x - 1)); }

// Dimension of the domain's basis: k for d < 2, else k + ceil_log2(d);
// saturates rather than wrap, so that no k names a small basis by accident.
constexpr uint64_t skip_dimension(uint64_t k, uint64_t d) {
  if (d < 2) return k;
  const uint64_t log_d = skip_ceil_log2(d);
  return k > UINT64_MAX - log_d ? UINT64_MAX : k + log_d;
}

}  // namespace morvat
