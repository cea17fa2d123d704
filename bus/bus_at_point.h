#pragma once

// Bus endpoints restated at a table's claim point z: the parts of an
// endpoint's denominator that are not column values (gamma, the tag term,
// constants and the clocks, whose columns are never committed) in closed
// form, and its column key slots as (column, coefficient) pairs for the caller
// to combine with the claimed column values. Every clock value equals the
// multilinear extension at z of the column build_clock_columns builds.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "bus/lookup_bus_points.h"
#include "bus/rank_clock.h"
#include "field/binary_field.h"
#include "platform/result.h"
#include "program/permutation_check.h"
#include "skip/skip_weights.h"

namespace morvat {

struct EndpointAtPoint {
  // gamma + tag term + every constant and clock slot times its coefficient.
  B256 constant;
  // One per column key slot, in slot order: (column, beta^k).
  std::vector<std::pair<uint32_t, B256>> column_terms;
  std::optional<uint32_t> selector;
  std::optional<uint32_t> recv_selector;
  friend bool operator==(const EndpointAtPoint&, const EndpointAtPoint&) = default;
};

// Endpoint a of a table of `column_count` columns at the claim point; gamma and
// beta in polynomial form. A key column, selector or receive selector outside
// the table fails with ("logup", "bus spec column outside the table"); an
// EmitRank slot without a record with ("emit_rank", "ordered bus spec has no
// rank clock"), a record of another height than the point's variable count
// with ("emit_rank", "evaluation point length differs from the table's
// num_vars").
Result<EndpointAtPoint> eval_bus_endpoints_at(size_t a, const PermutationCheck& endpoint, uint64_t column_count,
                                              const B256& gamma, const B256& beta, const SkipWeights& point,
                                              std::span<const std::optional<RankClock>> rank_clocks);

// What the outer statement's claim stage holds per table.
struct BusEvalContext {
  std::span<const PermutationCheck> endpoints;
  uint64_t column_count = 0;
  B256 gamma;
  B256 beta;
  const SkipWeights* point = nullptr;
  std::span<const std::optional<RankClock>> rank_clocks;
};

// eval_bus_endpoints_at for endpoint `index` of the context (an index past the
// endpoints is an internal fault).
Result<EndpointAtPoint> eval_bus_endpoints_job(const BusEvalContext& ctx, size_t index);

// The value at the claim point of a table's weight polynomial for the bus (1
// without a bus id): eq between the point and the bus's first n coordinates,
// times (1 + r_j) for the rest. ("logup", "lookup bus spec missing r_bus
// point") and ("logup", "r_bus shorter than table num_vars").
Result<B256> lookup_bus_point_at_claim(std::optional<std::string_view> bus_id, const LookupBusPoints& points,
                                       const SkipWeights& point);

// The value at z of bit i of the row index, for i below the point's variable
// count: the block weights with bit i set (i < k), else the weight sum times
// rest[i - k].
B256 row_index_bit_at(const SkipWeights& point, uint64_t i);

}  // namespace morvat
