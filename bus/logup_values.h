#pragma once

// LogUp helper values. For each helper slot of a table (one endpoint, or two
// Permutation endpoints) the helper column is
//   h[row] = m_a[row] / (gamma + key_a[row])  (+ m_b[row] / (gamma + key_b[row]))
// with the endpoints' bus keys under beta and multiplicities from their
// selectors; the slot's claim is the sum of h over the rows (Permutation) or
// the extension of h at the bus's point times the point's factor (Lookup).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bus/denominator_kernel.h"
#include "bus/logup_slot_pass.h"
#include "bus/lookup_bus_points.h"
#include "bus/rank_clock.h"
#include "field/binary_field.h"
#include "platform/result.h"
#include "program/pair_bus_helpers.h"
#include "program/permutation_check.h"
#include "program/poly_variant.h"

namespace morvat {

// What the helper values of one table read: the challenges in polynomial form,
// one source per table column, and the table's rank clocks (one per endpoint).
struct LogUpTableContext {
  B256 gamma;
  B256 beta;
  std::span<const PolyVariant> columns;
  std::span<const std::optional<RankClock>> rank_clocks;
};

// The denominator gamma + key of endpoint e over `rows` rows, sorted into the
// kernel's slot kinds. ("emit_rank", "ordered bus spec has no rank clock") for
// an EmitRank slot without a record, ("emit_rank", "clock buffer length
// differs from the table height") for a record of another height, ("logup",
// "bus spec column outside the table") for a key column outside the table.
Result<DenominatorPlan> endpoint_denominator_plan(const LogUpTableContext& ctx, size_t e,
                                                  const PermutationCheck& endpoint, uint64_t rows);

// out[row] = gamma + key_e[row] for every row of the buffer (not inverted).
Status logup_h_columns(const LogUpTableContext& ctx, size_t e, const PermutationCheck& endpoint, std::span<B256> out);

// The helper column of one slot (h, one value per row of the table) and its
// claim in tower form. The errors come in the order the steps take: the
// endpoints' denominators, a zero denominator ("LogUp", "denominator (gamma +
// key) evaluated to zero"), the selectors ("LogUp", "selector column resolved
// to an unsupported PolyVariant"), the lookup point.
Result<B256> helper_slot_values(const HelperSlot& slot, const LogUpTableContext& ctx,
                                std::span<const PermutationCheck> endpoints, const LookupBusPoints& points,
                                std::span<B256> h);

// The same with the helper values handed chunk by chunk to a sink instead of
// one buffer; `rows` is the table height.
Result<B256> helper_slot_pass(const HelperSlot& slot, const LogUpTableContext& ctx,
                              std::span<const PermutationCheck> endpoints, const LookupBusPoints& points,
                              uint64_t rows, const HelperSink& sink);

}  // namespace morvat
