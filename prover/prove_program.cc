/*
 * Builds a proof in three stretches. Shape checks, layout and the security estimate come first and
 * leave the transcript alone, so input they refuse fails before anything is bound. Then
 * commitments and challenges alternate, and each table proof draws on what the earlier ones left
 * in the transcript. The tables' claims feed one evaluation batch, its challenges and opening
 * tables feed the fold, and with a pad present an outer proof follows. Many steps hold pointers
 * into earlier results, so those stay in place until they are used up.
 */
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
#include "commit/fold_prover.h"
#include "commit/group_commit.h"
#include "commit/mask_seeds.h"
#include "commit/mask_stream.h"
#include "commit/outer/build_table_outer_part.h"
#include "commit/outer/outer_statement.h"
#include "commit/outer/prove_outer.h"
#include "commit/outer/ring_switch.h"
#include "commit/row_commit.h"
#include "commit/soundness_budget.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "program/apply_fixed_columns.h"
#include "program/chiplet_catalog.h"
#include "program/ordered_buses.h"
#include "program/program_id.h"
#include "program/ring_switch_plan.h"
#include "program/table_column_sources.h"
#include "program/table_shape.h"
#include "prover/outer_inputs.h"
#include "prover/phase_clock.h"
#include "prover/proof_assembly.h"
#include "prover/prove_and_bind.h"
#include "prover/statement_binding.h"
#include "prover/table_facts.h"
#include "skip/eq_tables.h"
#include "skip/skip_plan.h"
#include "table/eval_batch.h"

namespace morvat {

namespace {

Status cancel_check(const std::atomic<uint8_t>* cancel) {
  if (cancel_requested(cancel)) return ProverError::cancelled();
  return {};
}

// The tables' definitions and traces in table order.
struct TableView {
  // Borrowed pointers and spans: a view is valid only as long as the caller's program and traces
  // are.
  const ConstraintAst* ast;
  std::span<const PermutationCheck> endpoints;
  std::span<const FixedColumn> fixed_columns;
  std::span<const BoundaryConstraint> boundaries;
  std::span<const ColumnType> column_layout;
  const ColumnTrace* trace;
};

// Reads the chiplet traces by definition index, so the two counts must have been matched before
// the call. With three chiplets, views 0 to 2 are theirs and view 3 is the main table's.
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
  // The main height comes from the declared row count, not from the trace: 1024 rows give 10. For
  // a count that is no power of two this is just the number of trailing zero bits, so 12 gives 2;
  // phase 3 refuses such a count.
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
  // For planner output [main, c0, c1] the loop moves c0 and c1, and main follows after it: [c0,
  // c1, main]. This relies on the planner returning one entry per table in the order it was given.
  for (size_t i = 1; i < main_first.size(); ++i) ordered.push_back(std::move(main_first[i]));
  ordered.push_back(std::move(main_first[0]));
  return ordered;
}

// The commitment reads every cell at the width its table's layout declares,
// so a witness column of another type would be read past its end.
Status check_column_types(const TableView& t) {
  const std::span<const TraceColumn> columns = t.trace->columns();
  // The shorter length bounds the loop, so neither index runs past its list: 5 trace columns
  // against a layout of 4 compare indexes 0 to 3.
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
  // Copied from s.claim, not from the parameter, which the line above has emptied. Only this copy
  // goes to apply_fixed_columns, so the claim list keeps the entries it came with.
  s.virtual_columns = s.claim;
  Status applied = apply_fixed_columns(s.virtual_columns, t.trace->num_vars(), s.virtual_columns.size(),
                                       t.fixed_columns);
  if (!applied.ok()) return applied.error();
  return s;
}

// Phase 24: every table's wires in table order, then ring switching's. A
// table's own wire count, the layout's wire count and the pad's size are
// fixed by the plan; a mismatch is a fault of an earlier phase.
Result<WipingVector<OuterWire>> collect_outer_wires(std::span<const TableClaims> claims,
                                                    std::span<const TableProofShape> shapes,
                                                    std::span<const OuterWire> ring_wires, const PadCommitment& pc) {
  WipingVector<OuterWire> wires;
  for (size_t t = 0; t < claims.size(); ++t) {
    const WipingVector<OuterWire>& own = claims[t].result.outer_rows;
    // A table with 3 helper lanes and 5 mul nodes must bring 8 wires. Checking each table by
    // itself also catches two wrong counts that would cancel out in the total.
    if (own.size() != shapes[t].helper_lanes + shapes[t].mul_nodes) return ProverError::invariant("lp01");
    wires.insert(wires.end(), own.begin(), own.end());
  }
  wires.insert(wires.end(), ring_wires.begin(), ring_wires.end());
  if (wires.size() != pc.layout.wire_count) return ProverError::invariant("lp02");
  if (pc.pad.size() != pc.layout.scalar_count) return ProverError::invariant("lp03");
  return wires;
}

}  // namespace

Result<Proof> prove_program(const Program& program, const Instance& instance, const WitnessSet& witnesses,
                            Transcript& transcript, const ProofConfig& config, std::span<const uint8_t, 32> seed,
                            const std::atomic<uint8_t>* cancel) {
  phase_start();
  // 1. Instance checks.
  if (instance.public_inputs.size() != program.num_public_inputs)
    return ProverError::protocol("prover", "instance public input count does not match the program");
  // Guards the indexing in table_views and in the planning step, which both walk the definitions
  // and read the trace at the same index.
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
  // The order of these tests matters: the shift below is defined only for counts under 64, so the
  // range tests come first. The last test then forces the row count to be the power of two that
  // fits the trace: 10 variables need 1024 rows, and zero rows match no shift.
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
    // The main table's shape is appended last to keep table order.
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
  // A proof shape joins the table's own shape with facts from the layout, so it can be built only
  // once the pool exists.
  for (size_t t = 0; t < num_tables; ++t)
    proof_shapes.push_back(table_proof_shape(shapes[t], fold_table_facts(pool.tables[t])));
  {
    // The entries point into proof_shapes, which is complete by now and must not grow while they
    // are in use. The estimate acts as a gate: its error ends the proof before the transcript has
    // been touched.
    std::vector<SoundnessTable> budget_tables;
    budget_tables.reserve(num_tables);
    for (size_t t = 0; t < num_tables; ++t)
      budget_tables.push_back({&proof_shapes[t], tables[t].ast->roots.size(), tables[t].boundaries.size(),
                               tables[t].endpoints});
    Result<SoundnessBudget> budget = security_estimate(config, pool, budget_tables);
    if (!budget.ok()) return budget.error();
  }

  phase_mark("shapes and layout");
  // 6.
  if (Status c = cancel_check(cancel); !c.ok()) return c.error();

  // 7. Statement binding, then the trace key and the table keys.
  const Digest program_id = compute_program_id(program, program.chiplet_defs, program.inline_chiplets);
  absorb_instance_header(program_id, program.num_columns, instance, program.boundary_constraints,
                         row_bytes(plans[main_index]), transcript, config);
  absorb_chiplet_header(program.chiplet_defs, witnesses.chiplets, std::span(plans).first(num_chiplets), transcript);
  // The trace key is derived with the transcript as it stands after both headers, so this block
  // must stay behind them. That key lives only inside the lambda; what remains is one key per
  // table, with the main table's at main_index.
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
  // An optional, because the tree is made inside the block but needed long after it: phase 20
  // hands the fold its address.
  std::optional<MerkleTree> trace_tree;
  {
    Result<std::vector<const MaskStream*>> selected = select_mask_streams(*trace_group, *trace_streams, 0);
    if (!selected.ok()) return selected.error();
    Result<MerkleTree> tree = commit_polynomials(pool, *trace_group, *selected, cancel);
    if (!tree.ok()) return tree.error();
    trace_tree.emplace(std::move(tree).value());
  }
  const Digest trace_root = trace_tree->root();
  // Must come before the squeezes of phase 11: with the root absorbed, gamma and beta depend on
  // the committed trace, so a trace cannot be picked to suit them.
  transcript.absorb_bytes("trace_root", trace_root);

  phase_mark("binding and trace commitment");
  // 9.
  if (Status c = cancel_check(cancel); !c.ok()) return c.error();

  // 10. Pad commitment (zero knowledge only).
  Result<std::optional<PadCommitment>> pad_commitment =
      commit_pad(proof_shapes, pool.params.max_vars, transcript, config, seed, cancel);
  // A result that is ok may still hold no commitment. That inner optional, not the configuration
  // flag, decides below whether there is a pad and whether phases 22 to 27 run.
  if (!pad_commitment.ok()) return pad_commitment.error();

  phase_mark("pad commitment");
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
    // The main table must yield as many sources as the column count that the instance header was
    // given in phase 7.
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
  // Needs the challenges of phase 11, so it cannot move ahead of them. Its tree is optional, and
  // phases 20 and 28 both test for it.
  Result<LogUpCommitment> logup = commit_logup_h(logup_tables, pool, table_keys, gamma, beta, *lookup_points,
                                                 transcript, config.zero_knowledge, seed, cancel);
  if (!logup.ok()) return logup.error();

  phase_mark("sources and LogUp commitment");
  // 14. The catalogue for inline-kernel selection; one instance per chiplet.
  const ChipletCatalog& catalog = ChipletCatalog::builtin();
  // Filled completely before phase 15 takes the addresses of its elements; growing it later could
  // leave those pointers dangling. A chiplet's instance carries its row count and no public
  // inputs.
  std::vector<Instance> chiplet_instances;
  chiplet_instances.reserve(num_chiplets);
  for (const ColumnTrace& trace : witnesses.chiplets) chiplet_instances.push_back(Instance::create(trace.num_rows(), {}));
  const BusChallenges bus{gamma, beta, &*lookup_points};
  // Null without a pad commitment. With one, the table proofs, the evaluation batch and ring
  // switching are handed this single pad in turn, so their order must not change.
  OneTimePad* pad = pad_commitment->has_value() ? &(*pad_commitment)->pad : nullptr;

  // 15. Table proofs: the chiplets in order, then the main table. Each
  // table's helper columns go to its prover and come back in its claims.
  std::vector<TableClaims> claims;
  claims.reserve(num_tables);
  for (size_t t = 0; t < num_tables; ++t) {
    if (Status c = cancel_check(cancel); !c.ok()) return c.error();
    const bool chiplet = t < num_chiplets;
    TableProverInput input;
    input.mask_seed = &table_keys[t];
    input.rank_clocks = (*rank_clocks)[t];
    input.table_index = t;
    input.ast = tables[t].ast;
    input.endpoints = tables[t].endpoints;
    input.fixed_columns = tables[t].fixed_columns;
    input.boundary_constraints = tables[t].boundaries;
    input.definition = chiplet ? TableDefinition(&program.chiplet_defs[t]) : TableDefinition(&program);
    input.instance = chiplet ? &chiplet_instances[t] : &instance;
    input.pool = &pool;
    input.shape = proof_shapes[t];
    // The table's prover owns the columns from here on, and the entry in logup must not be read
    // again. Phase 17 finds them in the claim's logup_record, which is empty for a table without
    // helpers.
    std::optional<HelperColumns> helpers = std::move(logup->helper_columns[t]);
    // The shared transcript makes this loop sequential: table 1's challenges depend on table 0's
    // messages, so the tables cannot be proved in another order or side by side.
    Result<TableClaims> proved =
        chiplet ? prove_chiplet_table(input, transcript, config.zero_knowledge, sources[t].virtual_columns,
                                      sources[t].claim, std::move(helpers), bus, catalog, cancel, pad)
                : prove_main_table(input, transcript, config.zero_knowledge, sources[t].virtual_columns,
                                   sources[t].claim, std::move(helpers), bus, catalog, cancel, pad);
    if (!proved.ok()) return proved.error();
    claims.push_back(std::move(proved).value());
  }

  phase_mark("table proofs");
  // Each proved table's part of the outer statement, built once, in table
  // order; the first error ends the proof.
  std::vector<TableOuterPart> outer_parts;
  outer_parts.reserve(num_tables);
  // Has to run while the claims are whole: phase 28 moves the claimed values out of the same
  // records.
  for (const TableClaims& c : claims) {
    Result<TableOuterPart> part = build_table_outer_part(c.proved, config.zero_knowledge, bus);
    if (!part.ok()) return part.error();
    outer_parts.push_back(std::move(part).value());
  }

  phase_mark("outer parts");
  // 16.
  if (Status c = cancel_check(cancel); !c.ok()) return c.error();

  // 17. The evaluation batch over the trace streams and the evaluation
  // stage's own (helper units, then mask units).
  std::vector<std::optional<HelperPlanes>> helper_planes;
  helper_planes.reserve(num_tables);
  for (const TableClaims& c : claims) {
    // A table without helpers still gets an empty entry, so the list stays indexed by table: with
    // helpers in tables 0 and 2 of three, it reads planes, nothing, planes.
    const std::optional<HelperColumns>& h = c.result.logup_record;
    if (h)
      helper_planes.push_back(HelperPlanes{h->planes, h->plane_ranges});
    else
      helper_planes.push_back(std::nullopt);
  }
  Result<std::vector<MaskStream>> eval_streams = build_eval_mask_streams(
      pool, helper_planes, logup->helper_keys, logup->fold_mask_key ? &*logup->fold_mask_key : nullptr);
  if (!eval_streams.ok()) return eval_streams.error();
  std::vector<const MaskStream*> streams;
  // The order counts: the batch's opening tables line up with the first streams, and phases 19 and
  // 20 treat the rest as masks. The pointers reach into trace_streams and eval_streams, so neither
  // vector may change until the fold is done.
  streams.reserve(trace_streams->size() + eval_streams->size());
  for (const MaskStream& m : *trace_streams) streams.push_back(&m);
  for (const MaskStream& m : *eval_streams) streams.push_back(&m);
  std::vector<EvalClaimRecord> claim_records;
  claim_records.reserve(num_tables);
  for (const TableClaims& c : claims)
    claim_records.push_back(
        {c.result.claim_point.block_weights, c.result.claim_point.rest, c.proved.claimed_values});
  // Read before the batch gets the pad, so it marks where the batch starts in it; after the call
  // it would no longer do so. The zero for a missing pad goes unused, since the outer statement is
  // built only with a pad.
  const uint32_t pad_cursor = pad != nullptr ? static_cast<uint32_t>(pad->cursor()) : 0;
  Result<EvalBatchOutput> batch = prove_eval_batch(pool, claim_records, streams, transcript, cancel, pad);
  if (!batch.ok()) return batch.error();

  phase_mark("evaluation batch");
  // 18.
  if (Status c = cancel_check(cancel); !c.ok()) return c.error();

  // 19. Evaluation masks: each mask stream past the lanes at the eq table of
  // the batch's challenges after the first fold_arity_log.
  const uint64_t skipped = pool.params.fold_arity_log;
  // subspan needs an offset no greater than the length. With 12 challenges and 4 skipped, 8 remain
  // and the eq table has 256 entries; with 3 challenges the offset would lie past the end.
  if (batch->challenges.size() < skipped) internal_fault("evaluation challenges fewer than the fold's first rounds");
  const size_t lanes = batch->opening_tables.size();
  std::vector<B256> mask_values;
  // With 10 streams and 7 opening tables, streams 7, 8 and 9 are evaluated and mask_values gets
  // three entries. With no stream past the lanes the eq table is not built at all.
  if (streams.size() > lanes) {
    // Only the mask streams read the table; the fold computes its own rounds'.
    const std::vector<B256> eq_rest = eq_table_expand(std::span<const B256>(batch->challenges).subspan(skipped));
    for (size_t i = lanes; i < streams.size(); ++i) {
      Result<B256> v = streams[i]->evaluate(eq_rest);
      if (!v.ok()) return v.error();
      mask_values.push_back(*v);
    }
  }
  // Runs even when the list is empty, so this transcript step does not depend on the mask count.
  // It comes before the fold, whose challenges must depend on these values.
  transcript.absorb_elements_tower("eval_masks", mask_values);

  phase_mark("evaluation masks");
  // 20. Fold: the trace commitment, then the helper commitment when it holds
  // a tree.
  FoldInput fold_input;
  fold_input.streams = streams;
  // Takes the opening tables out of batch, so later code must not count on them there. Each mask
  // value follows as a list of one, which gives one claim per stream in stream order: 7 tables and
  // 3 masks for 10 streams.
  fold_input.unit_claims = std::move(batch->opening_tables);
  for (const B256& v : mask_values) fold_input.unit_claims.push_back({v});
  fold_input.point = batch->challenges;
  fold_input.group_trees.push_back(&*trace_tree);
  if (logup->tree) fold_input.group_trees.push_back(&*logup->tree);
  Result<FoldProof> fold = prove_fold(pool, fold_input, transcript, cancel);
  if (!fold.ok()) return fold.error();

  phase_mark("fold");
  // 21.
  if (Status c = cancel_check(cancel); !c.ok()) return c.error();

  // 22 to 27: the outer statement and its proof, with zero knowledge only.
  std::optional<MerkleRoot> outer_rows_root;
  std::optional<OuterProof> outer_proof;
  // Without a pad both optionals stay empty, and the proof is assembled with no outer part.
  if (pad != nullptr) {
    PadCommitment& pc = **pad_commitment;
    const std::vector<ClaimTable> claim_views = claim_tables(pool);
    Result<OuterStatement> statement =
        assemble_outer_statement(pool, claim_views, outer_parts, eval_batch_claims(*batch), pad_cursor);
    if (!statement.ok()) return statement.error();
    // This is the last call to receive the pad. Its wires are in no table's own list, so they are
    // collected separately in phase 24.
    Result<WipingVector<OuterWire>> ring_wires = prove_ring_switch(*statement, pad);
    if (!ring_wires.ok()) return ring_wires.error();

    // 23.
    if (Status c = cancel_check(cancel); !c.ok()) return c.error();

    // 24. The tables' wires, then ring switching's; the pad rows.
    Result<WipingVector<OuterWire>> wires = collect_outer_wires(claims, proof_shapes, *ring_wires, pc);
    if (!wires.ok()) return wires.error();
    Result<std::vector<OuterRow>> pad_rows = build_pad_rows(pc.layout, pc.pad.entries(), pc.filler_key);
    if (!pad_rows.ok()) return pad_rows.error();
    // 25.
    Result<RowCommitment> rows =
        ligero_commit_rows(pc.layout.code, std::move(pad_rows).value(), std::move(pc.tree));
    // The tree made with the pad commitment has moved into the call, so pc.tree is spent and the
    // root below is read from rows.
    if (!rows.ok()) return rows.error();
    // 26.
    Result<RowCommitment> aux = commit_aux_rows(pc.layout, transcript, seed, *wires, cancel);
    if (!aux.ok()) return aux.error();
    // 27.
    Result<OuterProof> outer = prove_outer(pc.layout, transcript, outer_parts, *statement, *rows, *aux, cancel);
    if (!outer.ok()) return outer.error();
    outer_rows_root = rows->tree.root();
    outer_proof = std::move(outer).value();
  }

  phase_mark("outer proof");
  // 28. Proof assembly.
  ProofParts parts;
  parts.trace_root = trace_root;
  // The same test as for the fold's second tree, so the proof names a helper root exactly when the
  // fold was given a helper tree.
  if (logup->tree) parts.logup_h_root = logup->tree->root();
  parts.tables.reserve(num_tables);
  // Moves the contents out of each record, so nothing after this loop may read claims. The outer
  // parts, the evaluation batch and the wire collection have finished with them by now.
  for (TableClaims& c : claims) {
    TableProverResult& r = c.result;
    parts.tables.push_back({RoundProof{r.final_val, std::move(r.skip_poly), std::move(r.round_polys)},
                            ValuePair{std::move(r.absorbed_logup_evals), std::move(r.hidden_logup_claims)},
                            std::move(r.sumcheck_point), std::move(c.proved.claimed_values)});
  }
  parts.chiplet_row_counts.reserve(num_chiplets);
  for (const ColumnTrace& trace : witnesses.chiplets) parts.chiplet_row_counts.push_back(trace.num_rows());
  // The middle slot holds the skip polynomial in a table's round proof; the batch has none to
  // give, so it stays empty.
  parts.eval_round_proof = RoundProof{batch->final_value, {}, std::move(batch->round_polys)};
  parts.eval_masters = std::move(batch->master_evals);
  // These are the values phase 19 absorbed, in the same order.
  parts.eval_masks = to_tower_basis_collect(mask_values);
  parts.fold = std::move(fold).value();
  parts.outer_rows_root = outer_rows_root;
  parts.outer_proof = std::move(outer_proof);
  Proof proof = assemble_proof(std::move(parts));
  phase_mark("assembly");
  return proof;
}

}  // namespace morvat
