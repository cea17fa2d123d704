/*
 * Writes the proof statement into the transcript as labelled records and produces the mask seeds.
 * The main header and the chiplet header both pass their boundary constraints through
 * absorb_chiplet_boundary, so all tables share one record form. Nothing is kept between calls: the
 * transcript holds what was absorbed, so reordering or dropping a call changes every challenge
 * drawn later.
 */
#include "prover/statement_binding.h"

#include <algorithm>

namespace morvat {

void absorb_chiplet_boundary(const BoundaryConstraint& boundary, Transcript& transcript) {
  transcript.absorb_u64("chiplet_bnd_col", boundary.col_idx);
  transcript.absorb_u64("chiplet_bnd_row", boundary.row_idx);
  // The kind goes in before its payload, so index 2 and a constant of 2 leave different records. A
  // boundary on column 3, row 0 with public input 2 absorbs 3, 0, 0, 2.
  if (const auto* pub = boundary.target.get_if<BoundaryTarget::PublicInput>()) {
    transcript.absorb_u64("chiplet_bnd_kind", 0);
    transcript.absorb_u64("chiplet_bnd_pub", pub->index);
  } else {
    // This branch takes a constant for granted; a third kind of target would need its own branch
    // and number.
    transcript.absorb_u64("chiplet_bnd_kind", 1);
    transcript.absorb_element("chiplet_bnd_const", boundary.target.get_if<BoundaryTarget::Constant>()->value);
  }
}

void absorb_instance_header(const Digest& program_id, uint64_t main_num_columns, const Instance& instance,
                            std::span<const BoundaryConstraint> main_boundaries, uint64_t main_row_bytes,
                            Transcript& transcript, const ProofConfig& config) {
  transcript.absorb_bytes("program_id", program_id);
  transcript.absorb_u64("num_columns", main_num_columns);
  transcript.absorb_u64("num_rows", instance.num_rows);
  transcript.absorb_u64("zero_knowledge", config.zero_knowledge ? 1 : 0);
  transcript.absorb_u64("num_queries", config.num_queries);
  transcript.absorb_u64("log_inv_rate", config.log_inv_rate);
  transcript.absorb_u64("fold_arity_log", config.fold_arity_log);
  transcript.absorb_u64("early_stop_vars", config.early_stop_vars);
  transcript.absorb_u64("outer_queries", config.outer_queries);
  transcript.absorb_u64("main_row_bytes", main_row_bytes);
  transcript.absorb_elements("public_input", instance.public_inputs);
  for (const BoundaryConstraint& b : main_boundaries) absorb_chiplet_boundary(b, transcript);
}

void absorb_chiplet_header(std::span<const ChipletDef> defs, std::span<const ColumnTrace> traces,
                           std::span<const RingSwitchPlan> plans, Transcript& transcript) {
  // Bounds the index for all three lists: 3 definitions, 3 traces and 2 plans give records for
  // chiplets 0 and 1.
  const size_t n = std::min({defs.size(), traces.size(), plans.size()});
  for (size_t i = 0; i < n; ++i) {
    const ChipletDef& def = defs[i];
    transcript.absorb_bytes("chiplet_name", {reinterpret_cast<const uint8_t*>(def.name.data()), def.name.size()});
    transcript.absorb_u64("chiplet_num_rows", traces[i].num_rows());
    transcript.absorb_u64("chiplet_num_cols", def.num_columns);
    transcript.absorb_u64("chiplet_row_bytes", row_bytes(plans[i]));
    for (const BoundaryConstraint& b : def.boundary_constraints) absorb_chiplet_boundary(b, transcript);
  }
}

std::vector<SecretKey> derive_chiplet_seeds(const SecretKey& trace_key, uint64_t num_chiplets) {
  std::vector<SecretKey> seeds;
  seeds.reserve(num_chiplets + 1);
  for (uint64_t i = 0; i < num_chiplets; ++i) seeds.emplace_back(derive_seed(trace_key.span(), "chiplet", i));
  // With 2 chiplets the main table's key lands at index 2.
  seeds.push_back(trace_key);
  return seeds;
}

}  // namespace morvat
