#pragma once

// The LogUp terms of a table's zerocheck. For every helper slot i:
//   - a zerocheck constraint, h D + N = 0 (or h D1 D2 + N1 D2 + N2 D1 = 0 for a
//     pair), D = gamma + key and N = the endpoint's multiplicity, scaled by
//     c0 alpha^(2i) and multiplied by the zerocheck's eq factor;
//   - sum terms c0 alpha^(2i+1) h (Permutation) or c0 alpha^(2i+1) w h with w
//     the bus's lookup weights (Lookup), whose sum over the rows is the claim.
// h is the combination plane0 + t plane1 of the slot's committed planes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bus/helper_columns.h"
#include "bus/logup_terms.h"
#include "bus/lookup_bus_points.h"
#include "field/binary_field.h"
#include "platform/result.h"
#include "program/pair_bus_helpers.h"
#include "program/permutation_check.h"
#include "program/poly_variant.h"
#include "program/sumcheck_input.h"

namespace morvat {

// What the table prover gathers for the LogUp terms of one table; the sources
// borrow all three, which must outlive the table's zerocheck.
struct LogUpTableData {
  const HelperColumns* helper = nullptr;
  // build_clock_columns of the table: endpoints in order, sources in order.
  std::span<const std::vector<B256>> clock_columns;
  const LookupWeights* weights = nullptr;
};

// Appends the terms of every slot, in slot order, to the table's input, and
// returns the source indices of the h planes (plane 0 then plane 1 of each
// slot). gamma and beta as squeezed (tower form); c0 and alpha in polynomial
// form. Invariant errors: "lu02" (plane ranges not two per slot), "lu03" (a
// Lookup slot's bus without weights), "lu04" (clock slots past the clock
// columns).
Result<std::vector<uint64_t>> build_logup_constraints(SumcheckInput& input, std::span<const PermutationCheck> endpoints,
                                                      std::span<const HelperSlot> slots,
                                                      std::span<const PolyVariant> columns, const B256& eq_scale,
                                                      std::span<const B256> eq_point, const LogUpTableData& data,
                                                      const B256& c0, const B256& alpha, const B256& gamma,
                                                      const B256& beta);

// The position of an equal registered source (the registry's equality), or
// the source appended.
uint64_t intern_source(SumcheckInput& input, PolyVariant source);

}  // namespace morvat
