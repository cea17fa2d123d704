#include "prover/prove_program.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <utility>
#include <vector>

#include "bus/logup_commit.h"
#include "bus/lookup_bus_draw.h"
#include "bus/rank_clock.h"
#include "commit/fold_pool.h"
#include "commit/group_commit.h"
#include "commit/mask_seeds.h"
#include "commit/mask_stream.h"
#include "commit/row_commit.h"
#include "commit/soundness_budget.h"
#include "program/apply_fixed_columns.h"
#include "program/chiplet_catalog.h"
#include "program/ordered_buses.h"
#include "program/program_id.h"
#include "program/ring_switch_plan.h"
#include "program/table_column_sources.h"
#include "program/table_shape.h"
#include "prover/statement_binding.h"
#include "prover/table_facts.h"
#include "skip/skip_plan.h"

namespace morvat {

namespace {

Status cancel_check(const std::atomic<uint8_t>* cancel) {
  if (cancel_requested(cancel)) return ProverError::cancelled();
  return {};
}

// The tables' definitions and traces in table order.
struct TableView {
  const ConstraintAst* ast;
  std::span<const PermutationCheck> endpoints;
  std::span<const FixedColumn> fixed_columns;
  std::span<const BoundaryConstraint> boundaries;
  std::span<const ColumnType> column_layout;
  const ColumnTrace* trace;
};

std::vector<TableView> table_views(const Program& program, const WitnessSet& w) {
  std::vector<TableView> views;
  views.reserve(program.chiplet_defs.size() + 1);
  for (size_t i = 0; i < program.chiplet_defs.size(); ++i) {
    const ChipletDef& d = program.chiplet_defs[i];
    views.push_back({&d.constraint_ast, d.permutation_checks, d.fixed_columns, d.boundary_constraints, d.column_layout,
                     &w.chiplets[i]});
  }
  views.push_back({&program.constraint_ast, program.permutation_checks, program.fixed_columns,
                   program.boundary_constraints, program.column_layout, &w.main});
  return views;
}

// Phase 2: rank clocks of every ordered-bus endpoint. The planner takes the
// main table first; the result is put back into table order.
Result<std::vector<TableRankClocks>> rank_clocks_in_table_order(const Program& program, const Instance& instance,
                                                                const WitnessSet& w) {
  std::vector<OrderedBusTable> tables;
  tables.reserve(program.chiplet_defs.size() + 1);
  tables.push_back({TableHeight::main(static_cast<uint64_t>(std::countr_zero(instance.num_rows))),
                    program.permutation_checks, program.fixed_columns});
  for (size_t i = 0; i < program.chiplet_defs.size(); ++i) {
    const ChipletDef& d = program.chiplet_defs[i];
    tables.push_back({TableHeight::chiplet(w.chiplets[i].num_vars()), d.permutation_checks, d.fixed_columns});
  }
  Result<std::vector<TableRankClocks>> planned = assign_rank_clocks(tables);
  if (!planned.ok()) return planned.error();
  std::vector<TableRankClocks>& main_first = *planned;
  std::vector<TableRankClocks> ordered;
  ordered.reserve(main_first.size());
  for (size_t i = 1; i < main_first.size(); ++i) ordered.push_back(std::move(main_first[i]));
  ordered.push_back(std::move(main_first[0]));
  return ordered;
}

// The commitment reads every cell at the width its table's layout declares,
// so a witness column of another type would be read past its end.
Status check_column_types(const TableView& t) {
  const std::span<const TraceColumn> columns = t.trace->columns();
  const size_t n = std::min(columns.size(), t.column_layout.size());
  for (size_t i = 0; i < n; ++i)
    if (columns[i].col_type() != t.column_layout[i])
      return ProverError::protocol("air", "trace column type does not match the column layout");
  return {};
}

// Phase 12 for one table: the claim sources, and the virtual column sources
// (a copy with the fixed columns applied).
struct TableSources {
  std::vector<PolyVariant> claim;
  std::vector<PolyVariant> virtual_columns;
};

Result<TableSources> with_fixed_columns(std::vector<PolyVariant> claim, const TableView& t) {
  TableSources s{std::move(claim), {}};
  s.virtual_columns = s.claim;
  Status applied = apply_fixed_columns(s.virtual_columns, t.trace->num_vars(), s.virtual_columns.size(),
                                       t.fixed_columns);
  if (!applied.ok()) return applied.error();
  return s;
}

}  // namespace

Result<Proof> prove_program(const Program& program, const Instance& instance, const WitnessSet& witnesses,
                            Transcript& transcript, const ProofConfig& config, std::span<const uint8_t, 32> seed,
                            const std::atomic<uint8_t>* cancel) {
  // 1. Instance checks.
  if (instance.public_inputs.size() != program.num_public_inputs)
    return ProverError::protocol("prover", "instance public input count does not match the program");
  if (program.chiplet_defs.size() != witnesses.chiplets.size())
    return ProverError::protocol("prover", "chiplet_defs count must match chiplet_traces count");
  if (config.min_security_bits > 128)
    return ParamError::security_too_low("digest", 128, config.min_security_bits);

  const size_t num_chiplets = program.chiplet_defs.size();
  const size_t num_tables = num_chiplets + 1;
  const size_t main_index = num_chiplets;
  const std::vector<TableView> tables = table_views(program, witnesses);

  // 2. Ordered-bus planning.
  Result<std::vector<TableRankClocks>> rank_clocks = rank_clocks_in_table_order(program, instance, witnesses);
  if (!rank_clocks.ok()) return rank_clocks.error();

  // 3. Main trace checks.
  const uint64_t main_vars = witnesses.main.num_vars();
  if (main_vars >= (uint64_t{1} << 32)) return TraceError::invalid_parameters("num_vars too large");
  if (main_vars >= 64) return TraceError::invalid_parameters("num_rows overflow");
  if ((uint64_t{1} << main_vars) != instance.num_rows) return ProverError::protocol("air", "trace height mismatch");
  for (const TableView& t : tables)
    if (Status types = check_column_types(t); !types.ok()) return types.error();

  // 4. Table shapes.
  std::vector<TableShape> shapes;
  shapes.reserve(num_tables);
  for (const ChipletDef& d : program.chiplet_defs) {
    Result<TableShape> s = TableShape::compute(d);
    if (!s.ok()) return s.error();
    shapes.push_back(*s);
  }
  {
    Result<TableShape> s = TableShape::compute(program);
    if (!s.ok()) return s.error();
    shapes.push_back(*s);
  }

  // 5. Commitment layout and soundness.
  std::vector<RingSwitchPlan> plans;
  plans.reserve(num_tables);
  for (size_t t = 0; t < num_tables; ++t) {
    Result<RingSwitchPlan> plan =
        t < num_chiplets
            ? table_ring_switch_plan(program.chiplet_defs[t], *tables[t].ast, shapes[t], config.zero_knowledge)
            : table_ring_switch_plan(program, *tables[t].ast, shapes[t], config.zero_knowledge);
    if (!plan.ok()) return plan.error();
    plans.push_back(std::move(plan).value());
  }
  std::vector<FoldTableInput> fold_inputs;
  fold_inputs.reserve(num_tables);
  for (size_t t = 0; t < num_tables; ++t) fold_inputs.push_back({plans[t], tables[t].trace->num_vars()});
  Result<FoldPool> laid_out = FoldPool::layout(std::move(fold_inputs), config);
  if (!laid_out.ok()) return laid_out.error();
  const FoldPool& pool = *laid_out;
  std::vector<TableProofShape> proof_shapes;
  proof_shapes.reserve(num_tables);
  for (size_t t = 0; t < num_tables; ++t)
    proof_shapes.push_back(table_proof_shape(shapes[t], fold_table_facts(pool.tables[t])));
  {
    std::vector<SoundnessTable> budget_tables;
    budget_tables.reserve(num_tables);
    for (size_t t = 0; t < num_tables; ++t)
      budget_tables.push_back({&proof_shapes[t], tables[t].ast->roots.size(), tables[t].boundaries.size(),
                               tables[t].endpoints});
    Result<SoundnessBudget> budget = security_estimate(config, pool, budget_tables);
    if (!budget.ok()) return budget.error();
  }

  // 6.
  if (Status c = cancel_check(cancel); !c.ok()) return c.error();

  // 7. Statement binding, then the trace key and the table keys.
  const Digest program_id = compute_program_id(program, program.chiplet_defs, program.inline_chiplets);
  absorb_instance_header(program_id, program.num_columns, instance, program.boundary_constraints,
                         row_bytes(plans[main_index]), transcript, config);
  absorb_chiplet_header(program.chiplet_defs, witnesses.chiplets, std::span(plans).first(num_chiplets), transcript);
  const std::vector<SecretKey> table_keys = [&] {
    const SecretKey trace_key = otp_key(seed, transcript, kTraceKeyLabel);
    return derive_chiplet_seeds(trace_key, num_chiplets);
  }();

  // 8. Trace commitment.
  const FoldGroup* trace_group = pool.find_group(0);
  if (trace_group == nullptr) return ProverError::invariant("lp11");
  std::vector<std::span<const TraceColumn>> table_columns;
  table_columns.reserve(num_tables);
  for (const TableView& t : tables) table_columns.push_back(t.trace->columns());
  Result<std::vector<MaskStream>> trace_streams = build_trace_masks(pool, table_columns, table_keys);
  if (!trace_streams.ok()) return trace_streams.error();
  std::optional<MerkleTree> trace_tree;
  {
    Result<std::vector<const MaskStream*>> selected = select_mask_streams(*trace_group, *trace_streams, 0);
    if (!selected.ok()) return selected.error();
    Result<MerkleTree> tree = commit_polynomials(pool, *trace_group, *selected, cancel);
    if (!tree.ok()) return tree.error();
    trace_tree.emplace(std::move(tree).value());
  }
  const Digest trace_root = trace_tree->root();
  transcript.absorb_bytes("trace_root", trace_root);

  // 9.
  if (Status c = cancel_check(cancel); !c.ok()) return c.error();

  // 10. Pad commitment (zero knowledge only).
  Result<std::optional<PadCommitment>> pad_commitment =
      commit_pad(proof_shapes, pool.params.max_vars, transcript, config, seed, cancel);
  if (!pad_commitment.ok()) return pad_commitment.error();

  // 11. Bus challenges, used as squeezed.
  const B256 gamma = transcript.squeeze_b256("bus_gamma");
  const B256 beta = transcript.squeeze_b256("bus_beta");
  Result<LookupBusPoints> lookup_points = draw_lookup_bus_points(
      program.permutation_checks, instance.num_rows, program.chiplet_defs, witnesses.chiplets, transcript);
  if (!lookup_points.ok()) return lookup_points.error();

  // 12. Column sources.
  std::vector<TableSources> sources;
  sources.reserve(num_tables);
  for (size_t t = 0; t < num_tables; ++t) {
    const std::span<const TraceColumn> columns = tables[t].trace->columns();
    Result<std::vector<PolyVariant>> claim = t < num_chiplets
                                                 ? table_column_sources(program.chiplet_defs[t], columns)
                                                 : table_column_sources(program, columns);
    if (!claim.ok()) return claim.error();
    if (t == main_index && claim->size() != program.num_columns)
      return ProverError::protocol("air", "virtual trace width mismatch");
    Result<TableSources> s = with_fixed_columns(std::move(claim).value(), tables[t]);
    if (!s.ok()) return s.error();
    sources.push_back(std::move(s).value());
  }

  // 13. LogUp helper commitment.
  std::vector<LogUpTableInput> logup_tables;
  logup_tables.reserve(num_tables);
  for (size_t t = 0; t < num_tables; ++t)
    logup_tables.push_back({sources[t].virtual_columns, tables[t].endpoints, shapes[t].degree,
                            pool.tables[t].num_vars, (*rank_clocks)[t]});
  Result<LogUpCommitment> logup = commit_logup_h(logup_tables, pool, table_keys, gamma, beta, *lookup_points,
                                                 transcript, config.zero_knowledge, seed, cancel);
  if (!logup.ok()) return logup.error();

  // 14. The catalogue for inline-kernel selection; one instance per chiplet.
  const ChipletCatalog& catalog = ChipletCatalog::builtin();
  (void)catalog;
  std::vector<Instance> chiplet_instances;
  chiplet_instances.reserve(num_chiplets);
  for (const ColumnTrace& trace : witnesses.chiplets) chiplet_instances.push_back(Instance::create(trace.num_rows(), {}));

  // 15 to 28 follow as the table provers, the evaluation batch and the outer
  // statement land.
  if (Status c = cancel_check(cancel); !c.ok()) return c.error();
  return ProverError::protocol("prover", "the table provers are not built yet");
}

}  // namespace morvat
