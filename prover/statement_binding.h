#pragma once

// Statement binding: before the first commitment the transcript takes in
// which program is proved, the shape of every table, the proof parameters,
// the public inputs and every boundary constraint; right after it the trace
// key and the per-table mask seeds are derived, so they depend on all of it.
// A verifier replays these records: every label, value and order is part of
// the protocol.

#include <cstdint>
#include <span>
#include <vector>

#include "commit/mask_seeds.h"
#include "commit/proof_config.h"
#include "platform/blake3_hasher.h"
#include "program/boundary_constraint.h"
#include "program/chiplet_def.h"
#include "program/column_trace.h"
#include "program/instance.h"
#include "program/ring_switch_plan.h"
#include "program/transcript.h"

namespace morvat {

// "program_id", "num_columns", "num_rows", "zero_knowledge", "num_queries",
// "log_inv_rate", "fold_arity_log", "early_stop_vars", "outer_queries",
// "main_row_bytes", "public_input" (the values as held), then the main
// table's boundary records. min_security_bits is not bound.
void absorb_instance_header(const Digest& program_id, uint64_t main_num_columns, const Instance& instance,
                            std::span<const BoundaryConstraint> main_boundaries, uint64_t main_row_bytes,
                            Transcript& transcript, const ProofConfig& config);

// Per chiplet i, for i below the shortest of the three lists: "chiplet_name",
// "chiplet_num_rows" (of its trace), "chiplet_num_cols", "chiplet_row_bytes"
// (of plans[i]), then its boundary records.
void absorb_chiplet_header(std::span<const ChipletDef> defs, std::span<const ColumnTrace> traces,
                           std::span<const RingSwitchPlan> plans, Transcript& transcript);

// "chiplet_bnd_col", "chiplet_bnd_row", "chiplet_bnd_kind" (0 public input,
// 1 constant), then "chiplet_bnd_pub" with the index or "chiplet_bnd_const"
// with the constant as held; the main table's boundaries use it too.
void absorb_chiplet_boundary(const BoundaryConstraint& boundary, Transcript& transcript);

// n + 1 table keys in table order: derive_seed(trace key, "chiplet", i) for
// the chiplets, then the trace key itself for the main table.
std::vector<SecretKey> derive_chiplet_seeds(const SecretKey& trace_key, uint64_t num_chiplets);

}  // namespace morvat
