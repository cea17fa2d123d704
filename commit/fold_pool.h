#pragma once

// How every committed polynomial of a proof is cut into units and grouped
// into Merkle-committed fold groups. Each table (the chiplet tables in
// program order, then the main table) brings its ring-switch plan and its
// row count; its packed columns become one or more trace units (runs of
// columns), its LogUp helper polynomials one helper unit, and with zero
// knowledge two mask units are added. The pool fixes each unit's variables,
// codeword field, share of each leaf and noise columns, and for each claim a
// table prover will make, the unit, column and claim layer that answer it.
//
// Unit order: the first trace unit of every table (unit t belongs to table
// t), then every table's further runs, then the helper units in table order,
// then the mask units.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "commit/fold_params.h"
#include "commit/proof_config.h"
#include "platform/result.h"
#include "program/ring_switch_plan.h"

namespace morvat {

// A trace unit: packed columns start .. end - 1 of its table.
struct TraceRun {
  uint64_t table = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const TraceRun&, const TraceRun&) = default;
};

// Which unit, column inside the unit and global claim layer answer a claim.
struct ClaimSlot {
  uint64_t present = 0;
  uint64_t unit = 0;
  uint64_t column = 0;
  uint64_t layer = 0;
  friend bool operator==(const ClaimSlot&, const ClaimSlot&) = default;
};

// What the claim evaluation reads of one table.
struct UnitRefs {
  uint64_t extra_begin = 0;  // the table's further run units, [begin, end)
  uint64_t extra_end = 0;
  uint64_t table = 0;
  std::optional<uint64_t> helper;
  friend bool operator==(const UnitRefs&, const UnitRefs&) = default;
};

struct TableFold {
  std::optional<uint64_t> helper;  // the helper unit, when the table has helper polynomials
  RingSwitchPlan plan;
  std::vector<ClaimSlot> slots;  // one per entry of the plan's claim slots
  uint64_t num_vars = 0;
  uint64_t table = 0;
  uint64_t extra_begin = 0;
  uint64_t extra_end = 0;

  UnitRefs unit_refs() const { return {extra_begin, extra_end, table, helper}; }
};

// The weights of one table's claims in the evaluation batch: per claim slot,
// the eq weight of its column's block position at the unit's block challenges
// times the batch challenge to the power of its claim layer (0 for an absent
// slot), and the batch challenge to the top power.
struct TableClaimWeights {
  B256 top;
  std::vector<B256> weights;
  friend bool operator==(const TableClaimWeights&, const TableClaimWeights&) = default;
};

struct FoldTableInput {
  RingSwitchPlan plan;
  uint64_t num_vars = 0;
};

struct FoldPool {
  FoldParams params;
  std::vector<TableFold> tables;
  std::vector<TraceRun> trace_runs;   // one per trace unit, in unit order
  std::vector<uint64_t> extra_noise;  // per unit before the mask units: noise columns beyond its table's
  uint64_t claim_layer_count = 0;
  uint64_t block_challenges = 0;  // the largest vars - log_rows over the units

  // Chooses among the base layout and the layouts that split tables to reach
  // one or two variables fewer the one of the smallest committed size, then
  // checks it with the real configuration. Errors: CodewordIndex before
  // anything else, a plan rebuild's error, the ParamErrors of the parameter
  // checks, and Protocol "fold_pool" errors of the claim slots.
  static Result<FoldPool> layout(std::vector<FoldTableInput> tables, const ProofConfig& config);

  // The first committed group of the kind (0 trace, 1 the others), or none.
  const FoldGroup* find_group(uint8_t kind) const;
  // The round group of fold round j; Invariant "fo09" when there is none.
  Result<const FoldGroup*> round_group(uint64_t j) const;

  uint64_t trace_unit_count() const { return trace_runs.size(); }

  // The largest power of the batch challenge a claim uses: the last claim layer.
  uint64_t top_power() const { return claim_layer_count == 0 ? 0 : claim_layer_count - 1; }

  // The weights of table t's claims for the batch challenge eta and the block
  // challenges rho (both polynomial form); none for a table without claims.
  // Errors: Protocol ("fold_pool", "block challenge count does not match the
  // pool"), ("fold_pool", "unit placed outside its table's polynomials").
  Result<std::optional<TableClaimWeights>> table_claim(uint64_t table, const B256& eta,
                                                       std::span<const B256> rho) const;

  // The weights of the tables [first, end) that have claims, in table order,
  // for the batch challenge as squeezed (tower form); the first error ends it.
  Result<std::vector<TableClaimWeights>> claim_values(uint64_t first, uint64_t end, const B256& eta_tower,
                                                 std::span<const B256> rho) const;
};

// The i-th trace run, none past the trace units.
std::optional<TraceRun> trace_piece_at(const FoldPool& pool, uint64_t i);

}  // namespace morvat
