#pragma once

// The multiplication wires of one table's part of the outer statement (zero
// knowledge only). With every claim hidden by the pad, the check that the
// table's constraints and LogUp helper relations hold at its claim point is
// restated as a circuit over the unhidden claims; each product in it is one
// wire (x, y, z = x y). The order is fixed, the affine rows rely on it:
//
//   1. one wire per Mul node reachable from the roots, in arena order:
//      (value of a, value of b, value of the node);
//   2. per helper slot, in slot order, with h its helper value at the point,
//      d_e = gamma + the key of endpoint e at the point and m_e its
//      multiplicity (selector, or 1, plus receive selector):
//        (h, d_a, h d_a);
//        for a paired slot also (h d_a + m_a, d_b, ...), and when b has a
//        selector or a receive selector (m_b, d_a, ...).
//
// For honest claims z = m_a on an unpaired slot, and a paired slot's wires
// say h = m_a / d_a + m_b / d_b.

#include <optional>
#include <span>

#include "bus/rank_clock.h"
#include "commit/outer/proved_table.h"
#include "commit/row_commit.h"
#include "field/binary_field.h"
#include "platform/result.h"
#include "platform/wiping_vector.h"
#include "program/constraint_ast.h"
#include "program/pair_bus_helpers.h"
#include "program/permutation_check.h"
#include "skip/skip_weights.h"

namespace morvat {

// claims[c] and next_claims[c]: column c of the table at the point and one row
// ahead (polynomial form); plane_claims: the two B128 planes of each slot's
// helper column at the point (plane 0 then plane 1). The claims name the
// table's columns: a Cell or an endpoint column outside them is an internal
// fault, as is an endpoint index outside the endpoints. Errors: Protocol
// ("outer", "lp07") unless the plane claims are two per slot; the errors of
// eval_bus_endpoints_at.
Result<WipingVector<OuterWire>> build_table_outer_rows(const ConstraintAst& ast,
                                                       std::span<const PermutationCheck> endpoints,
                                                       std::span<const HelperSlot> slots,
                                                       std::span<const std::optional<RankClock>> rank_clocks,
                                                       std::span<const B256> claims,
                                                       std::span<const B256> next_claims,
                                                       std::span<const B256> plane_claims, const BusChallenges& bus,
                                                       const SkipWeights& point);

}  // namespace morvat
