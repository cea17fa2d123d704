#pragma once

// A table's part of the outer (Ligero-style) statement: what the statement's
// rows and its linear batch need of one proved table, re-derived as public
// coefficients from the table's shipped values and challenges. With zero
// knowledge a table's claims leave the prover masked by pad entries, so the
// statement re-expresses the verifier's check of the table's final sumcheck
// value as affine rows over the unmasked claims: the eq weight linking the
// zerocheck and sumcheck points, every fixed column's and boundary
// selector's value at the sumcheck point, each LogUp helper slot's factors
// and endpoints, and the sumcheck's final claim as a linear form over its
// round and LogUp-sum wires. Nothing here proves anything.
//
// Plain wires are pad entries: wire column_base + i is the mask of the
// table's claim i, so the claim's value is claimed_values[i] + that wire.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bus/bus_at_point.h"
#include "bus/lookup_bus_points.h"
#include "bus/rank_clock.h"
#include "commit/wire_term.h"
#include "field/binary_field.h"
#include "platform/result.h"
#include "program/boundary_constraint.h"
#include "program/constraint_ast.h"
#include "program/fixed_column.h"
#include "program/permutation_check.h"
#include "skip/skip_plan.h"
#include "skip/skip_weights.h"

namespace morvat {

// A packed claim slot tied to its bit slots: packed = sum of e_i bit_(first + i).
struct PackingEntry {
  uint64_t packed_slot = 0;
  uint64_t first_bit_slot = 0;
  uint64_t bit_count = 0;
  friend bool operator==(const PackingEntry&, const PackingEntry&) = default;
};

// Per claim slot: the index j among the next-row claims when the slot also
// ships one (claim c + j, c the number of slots).
using NextRowSlot = std::optional<uint64_t>;

// A boundary constraint at the sumcheck point: the cell's eq weight there.
struct BoundaryCheck {
  B256 value;  // the target, polynomial form
  uint32_t column = 0;
  B256 weight;
  friend bool operator==(const BoundaryCheck&, const BoundaryCheck&) = default;
};

struct FixedColumnCheck {
  uint32_t global_column = 0;  // column_base + column
  uint32_t column = 0;
  B256 value;  // the column's multilinear extension at the sumcheck point
  friend bool operator==(const FixedColumnCheck&, const FixedColumnCheck&) = default;
};

// An unmasked LogUp sum: sums that share a label (a Lookup bus id; none for
// permutation buses) add up to zero across all tables.
struct LabelledSum {
  std::optional<std::string> label;
  uint32_t wire = 0;
  B256 value;  // polynomial form
  friend bool operator==(const LabelledSum&, const LabelledSum&) = default;
};

// One LogUp helper slot at the claim point.
struct BusSlotRecord {
  EndpointAtPoint first;
  std::optional<EndpointAtPoint> second;  // paired slots only
  B256 lookup_factor;
  std::vector<uint32_t> plane_wires;  // global plain wires
  std::vector<B256> plane_values;     // polynomial form
  uint32_t first_aux_wire = 0;        // table-local product index
  friend bool operator==(const BusSlotRecord&, const BusSlotRecord&) = default;
};

// The bus challenges every table shares.
struct BusChallenges {
  B256 gamma;  // as squeezed under "bus_gamma" (tower form)
  B256 beta;   // "bus_beta"
  const LookupBusPoints* lookup_points = nullptr;
};

struct TableOuterPart {
  B256 eq_at_point;  // eq(zerocheck point, sumcheck point), skip-aware
  B256 alpha;
  B256 final_value;  // polynomial form
  std::array<B256, 2> plane_basis;
  std::vector<BoundaryCheck> boundary_checks;
  std::vector<std::pair<uint32_t, uint32_t>> next_row_pairs;
  std::vector<BusSlotRecord> bus_slots;
  std::vector<WireTerm> chain_terms;  // plain wires only
  uint32_t column_base = 0;
  TableProofShape shape;
  const ConstraintAst* ast = nullptr;  // borrowed from the table's definition
  std::vector<B256> claimed_values;    // polynomial form
  std::vector<FixedColumnCheck> fixed_checks;
  std::vector<LabelledSum> labelled_sums;
  std::vector<PackingEntry> packing;  // with their next-row duplicates
  std::vector<NextRowSlot> next_row_slots;
};

// entry 0 is zero, entry i + 1 = entry i + values[i].
std::vector<B256> prefix_xor_sums(std::span<const B256> values);

// The claim slots of a table: its columns, mask columns, bit planes (128 with
// mask columns and bit-plane claims), helper planes, and the helper groups'
// masks.
uint64_t table_claim_slot_count(const TableProofShape& shape);

// The row-weight context of a claim point: split after max(k, n / 2)
// variables for n <= 32 (with prefix sums), else (or when the split fails)
// the skip form alone.
ClaimWeights row_weight_context(const SkipWeights& point);

// A fixed column's multilinear extension at the context's point, taken in
// closed form by shape (constants in tower form).
B256 fixed_column_value(const FixedShapeKind& shape, ClaimWeights& context);

// One check per fixed column, in order: ("outer", "fixed column col_idx out of
// trace_width") for a column at or past num_columns.
Result<std::vector<FixedColumnCheck>> fixed_column_checks(std::span<const FixedColumn> fixed_columns,
                                                          uint64_t num_columns, uint32_t column_base,
                                                          ClaimWeights& context);

// One check per boundary constraint, in order: ("outer", "boundary constraint
// out of the table") for a column or row outside it, ("boundary",
// "public_input_idx out of bounds") for a public input past the list (tower
// form). The weight is the row's eq weight at the point.
Result<std::vector<BoundaryCheck>> boundary_checks(std::span<const BoundaryConstraint> constraints,
                                                   uint64_t num_columns, uint64_t num_vars,
                                                   std::span<const B256> public_inputs, const SkipWeights& point);

// The claim bookkeeping of a table, checked against its shape.
struct ClaimLayout {
  std::vector<PackingEntry> packing;
  std::vector<std::pair<uint32_t, uint32_t>> next_row_pairs;
};

// Errors: ("outer", "eval claim count does not match the table shape") unless
// there are c + extra_claims claimed values and c next-row slots (c the claim
// slot count); ("outer", "claim read at the next row ships no next-row
// claim") for a packing entry whose packed slot ships a next-row claim but
// whose first bit slot does not, and for a zero-knowledge slot without one.
Result<ClaimLayout> claim_layout(const TableProofShape& shape, uint64_t claimed_values,
                                 std::span<const NextRowSlot> next_row_slots, std::span<const PackingEntry> packing,
                                 uint8_t zero_knowledge);

// What the helper slots of a table read.
struct HelperSlotInputs {
  std::span<const PermutationCheck> endpoints;
  std::span<const std::optional<RankClock>> rank_clocks;
  uint64_t num_columns = 0;
  uint64_t degree = 0;
  uint64_t helper_groups = 0;
  uint64_t helper_planes = 0;
  uint64_t mul_nodes = 0;
  uint32_t logup_sum_base = 0;
  uint32_t plane_wire_base = 0;
  std::span<const B256> logup_sums;    // tower form
  std::span<const B256> plane_values;  // tower form
};

struct HelperSlotParts {
  std::vector<BusSlotRecord> slots;
  std::vector<LabelledSum> labelled_sums;
};

// Every helper slot (pair_bus_helpers at the table's degree) at the point:
// its lookup factor, labelled sum, plane wires and values and endpoint
// evaluations; auxiliary products numbered from mul_nodes on. Errors: ("outer",
// "LogUp claim count does not match the table shape"), then those of the
// lookup factor and the endpoint evaluations.
Result<HelperSlotParts> helper_slot_parts(const HelperSlotInputs& in, const BusChallenges& bus,
                                          const SkipWeights& point);

}  // namespace morvat
