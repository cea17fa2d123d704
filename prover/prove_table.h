#pragma once

// The proof of one table: the main table or one chiplet table, by one routine
// generic over the table definition. In order: the cancel poll, the skip plan
// and helper slots, the LogUp context, the LogUp claims (hidden with the pad
// under zero knowledge), the zerocheck mask columns, "alpha", the zerocheck
// point, the width check, the composition, the round loop, the claim point,
// and the claim stage (every claim source, mask column, bit plane and LogUp
// helper plane at the claim point; the table's outer rows under zero
// knowledge).
//
// Transcript, per table: "logup_claim_count", "logup_claim_sum" per claim,
// "alpha", "r_zerocheck" num_vars times, the round loop's labels,
// "logup_h_count", "logup_h_eval" per helper plane. The pad's cursor advances
// once per hidden value: the LogUp claims, the round loop's values, the helper
// evaluations.
//
// Tables are proved one after another over one transcript and one pad; all
// parallel work lies inside the evaluations and the round loop, whose results
// do not depend on the worker count.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bus/helper_columns.h"
#include "bus/rank_clock.h"
#include "commit/fold_pool.h"
#include "commit/mask_seeds.h"
#include "commit/one_time_pad.h"
#include "commit/outer/table_outer_part.h"
#include "commit/row_commit.h"
#include "field/binary_field.h"
#include "platform/result.h"
#include "platform/wiping_vector.h"
#include "program/boundary_constraint.h"
#include "program/chiplet_catalog.h"
#include "program/constraint_ast.h"
#include "program/fixed_column.h"
#include "program/instance.h"
#include "program/pair_bus_helpers.h"
#include "program/permutation_check.h"
#include "program/poly_variant.h"
#include "program/transcript.h"
#include "prover/zerocheck_composition.h"
#include "skip/skip_plan.h"
#include "skip/skip_weights.h"

namespace morvat {

// What the pipeline hands the table prover of one table. Everything is
// borrowed and must outlive the call (and the result, which views the AST,
// the endpoints and the boundary and fixed lists).
struct TableProverInput {
  // The table's own mask seed: a chiplet's derived seed, the main table's
  // trace key. Keys its mask columns and its LogUp mask seed.
  const SecretKey* mask_seed = nullptr;
  // One optional rank clock per bus endpoint.
  std::span<const std::optional<RankClock>> rank_clocks;
  uint64_t table_index = 0;  // the table's record in the fold pool
  const ConstraintAst* ast = nullptr;
  std::span<const PermutationCheck> endpoints;
  std::span<const FixedColumn> fixed_columns;  // carried through, not read
  std::span<const BoundaryConstraint> boundary_constraints;
  TableDefinition definition;  // the Program or the table's ChipletDef
  const Instance* instance = nullptr;
  const FoldPool* pool = nullptr;
  TableProofShape shape;
};

// The table's proof, claims and the pad positions that hide them. Lists of
// unhidden evaluations are secret under zero knowledge and wipe themselves.
struct TableProverResult {
  // The round loop's output, tower form, as sent.
  B256 final_val;
  std::vector<B256> skip_poly;
  std::vector<std::vector<B256>> round_polys;
  SkipWeights claim_point;
  B256 alpha;                         // polynomial form
  std::vector<B256> zerocheck_point;  // polynomial form
  std::vector<B256> sumcheck_point;   // polynomial form, the skip challenge first
  // The pad's cursor at entry, before the round loop and before the LogUp
  // helper evaluations were hidden; 0 without a pad.
  uint32_t pad_cursor_at_entry = 0;
  uint32_t pad_cursor_before_rounds = 0;
  uint32_t pad_cursor_before_logup_evals = 0;
  std::optional<HelperColumns> logup_record;
  std::vector<HelperSlot> helper_slots;
  std::vector<B256> hidden_logup_claims;     // tower form, as absorbed
  std::vector<B256> absorbed_logup_evals;    // tower form, hidden, as absorbed
  // Polynomial form, unhidden. Pairs: value at the point and one row ahead.
  WipingVector<B256> claim_values, claim_next_values;          // one per claim source
  WipingVector<B256> mask_values, mask_next_values;            // one per zerocheck mask column
  WipingVector<B256> bit_plane_values, bit_plane_next_values;  // 128 each, or none
  WipingVector<B256> logup_evals;                              // one per helper plane
  WipingVector<B256> logup_column_values;                      // one per helper plane, one row ahead
  WipingVector<B256> logup_mask_values, logup_mask_next_values;
  WipingVector<OuterWire> outer_rows;  // zero knowledge only
};

// One table's proof. `zero_knowledge` is the bundle's flag (0 or 1);
// `virtual_sources` one source per virtual column with the fixed columns
// applied, `claim_sources` the same before they were; `logup_record` the
// table's helper columns from the LogUp commitment (present exactly when the
// table has bus endpoints), taken over; `bus` the bus challenges with the
// lookup-bus points; `cancel` and `pad` optional (the pad exactly with zero
// knowledge).
//
// Errors: the cancellation (checked first, before anything is absorbed);
// Invariant "lp06" (a LogUp record without endpoints or the reverse);
// ("outer", "one-time pad exhausted"); ("air", "virtual trace width
// mismatch") after the zerocheck point was drawn; the composition's errors;
// the round loop's; Invariant "lp19" (a bit-plane mask outside B128 lanes);
// the evaluations', the mask columns' and the outer rows' errors, unchanged.
// The transcript keeps what was absorbed before a failure.
Result<TableProverResult> prove_table(const TableProverInput& input, Transcript& transcript, uint8_t zero_knowledge,
                                      std::span<const PolyVariant> virtual_sources,
                                      std::span<const PolyVariant> claim_sources,
                                      std::optional<HelperColumns> logup_record, const BusChallenges& bus,
                                      const ChipletCatalog& catalogue, const std::atomic<uint8_t>* cancel,
                                      OneTimePad* pad);

}  // namespace morvat
