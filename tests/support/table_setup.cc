/*
 * Prepares each table of a test program for its prover, in the order the steps depend on one
 * another. Shapes and ring-switch plans feed the fold pool, the pool's records feed the proof
 * shapes, and the challenges drawn from the transcript feed the helper columns. build_table_setup
 * fills the setup in place, and TableSetup::input then gathers table t's share of it. An index
 * below the number of chiplet definitions means a chiplet, any other the main table. The test
 * program must outlive the setup, which keeps a pointer to it.
 */
#include "tests/support/table_setup.h"

#include <bit>
#include <stdexcept>

#include "bus/logup_commit.h"
#include "bus/lookup_bus_draw.h"
#include "program/apply_fixed_columns.h"
#include "program/ordered_buses.h"
#include "program/table_column_sources.h"

namespace morvat::test {
namespace {

// Unwraps a result or throws with the name of the step that failed, so setup errors surface as
// exceptions.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
  return std::move(r).value();
}

}  // namespace

FoldTableFacts table_fold_facts(const TableFold& table) {
  FoldTableFacts f;
  f.num_vars = table.num_vars;
  f.column_types = table.plan.column_types;
  f.mask_columns = table.plan.zk;
  f.extra_claims = table.plan.num_next_row_slots;
  f.bit_plane_claims = table.plan.noise_columns > table.plan.zk;
  return f;
}

// There is no range check: any t at or past the number of chiplets yields the main table's
// constraints.
const ConstraintAst& TableSetup::ast(size_t t) const {
  const Program& p = program->program;
  return t < p.chiplet_defs.size() ? p.chiplet_defs[t].constraint_ast : p.constraint_ast;
}

std::span<const PermutationCheck> TableSetup::endpoints(size_t t) const {
  const Program& p = program->program;
  return t < p.chiplet_defs.size() ? std::span<const PermutationCheck>(p.chiplet_defs[t].permutation_checks)
                                   : std::span<const PermutationCheck>(p.permutation_checks);
}

// Valid only after build_table_setup. The input holds pointers to the setup's seeds, instances and
// pool and to the program's definitions, so neither may be moved or rebuilt while a prover uses
// it.
TableProverInput TableSetup::input(size_t t) const {
  const Program& p = program->program;
  const bool chiplet = t < p.chiplet_defs.size();
  TableProverInput in;
  in.mask_seed = &mask_seeds[t];
  in.rank_clocks = rank_clocks[t];
  in.table_index = t;
  in.ast = &ast(t);
  in.endpoints = endpoints(t);
  in.fixed_columns = chiplet ? std::span<const FixedColumn>(p.chiplet_defs[t].fixed_columns) : p.fixed_columns;
  in.boundary_constraints =
      chiplet ? std::span<const BoundaryConstraint>(p.chiplet_defs[t].boundary_constraints) : p.boundary_constraints;
  if (chiplet)
    in.definition = &p.chiplet_defs[t];
  else
    in.definition = &p;
  in.instance = &instances[t];
  in.pool = &pool;
  in.shape = proof_shapes[t];
  return in;
}

void build_table_setup(TableSetup& s, const TestProgram& tp, bool zero_knowledge) {
  const Program& p = tp.program;
  // Set before anything else because s.ast and s.endpoints, called below, read the program through
  // this pointer.
  s.program = &tp;
  s.config.fold_arity_log = 2;
  s.config.early_stop_vars = 3;
  s.config.log_inv_rate = 1;
  s.config.num_queries = 30;
  s.config.outer_queries = 1;
  s.config.zero_knowledge = zero_knowledge;
  const size_t chiplets = p.chiplet_defs.size();
  const size_t tables = chiplets + 1;
  // The explicit reference return type matters: a deduced type would copy the trace, and the
  // column spans taken from it below would dangle.
  auto trace = [&](size_t t) -> const ColumnTrace& { return t < chiplets ? tp.chiplet_traces[t] : tp.main_trace; };

  s.shapes.clear();
  std::vector<FoldTableInput> fold_inputs;
  for (size_t t = 0; t < tables; ++t) {
    // Pushed before the plan is made, since the plan reads s.shapes[t].
    s.shapes.push_back(t < chiplets ? must(TableShape::compute(p.chiplet_defs[t]), "shape")
                                    : must(TableShape::compute(p), "shape"));
    RingSwitchPlan plan =
        t < chiplets ? must(table_ring_switch_plan(p.chiplet_defs[t], s.ast(t), s.shapes[t], zero_knowledge), "plan")
                     : must(table_ring_switch_plan(p, s.ast(t), s.shapes[t], zero_knowledge), "plan");
    fold_inputs.push_back({std::move(plan), trace(t).num_vars()});
  }
  // The pool has to be laid out before the proof shapes, which take their fold facts from its
  // table records.
  s.pool = must(FoldPool::layout(std::move(fold_inputs), s.config), "fold pool");
  s.proof_shapes.clear();
  for (size_t t = 0; t < tables; ++t)
    s.proof_shapes.push_back(table_proof_shape(s.shapes[t], table_fold_facts(s.pool.tables[t])));

  // The rank planner takes the main table first.
  std::vector<OrderedBusTable> ordered = {{TableHeight::main(tp.main_vars), p.permutation_checks, p.fixed_columns}};
  for (size_t t = 0; t < chiplets; ++t)
    ordered.push_back({TableHeight::chiplet(trace(t).num_vars()), p.chiplet_defs[t].permutation_checks,
                       p.chiplet_defs[t].fixed_columns});
  std::vector<TableRankClocks> main_first = must(assign_rank_clocks(ordered), "rank clocks");
  // Moves the main table from the front to the back to restore table order: with two chiplets,
  // main, c0, c1 becomes c0, c1, main.
  s.rank_clocks.assign(main_first.begin() + 1, main_first.end());
  s.rank_clocks.push_back(main_first[0]);

  s.mask_seeds.assign(tables, {});
  // Fixed bytes keep runs repeatable, while the table index makes the seeds differ: table 0 starts
  // 1, 4, 7 and table 1 starts 18, 21, 24.
  for (size_t t = 0; t < tables; ++t)
    for (size_t i = 0; i < 32; ++i) s.mask_seeds[t].bytes[i] = static_cast<uint8_t>(17 * t + 3 * i + 1);
  s.instances.clear();
  // Chiplets get no public inputs; the program's public inputs go to the main table alone.
  for (size_t t = 0; t < chiplets; ++t) s.instances.push_back(Instance::create(trace(t).num_rows(), {}));
  s.instances.push_back(Instance::create(uint64_t{1} << tp.main_vars, tp.public_inputs));

  s.transcript = Transcript::create(std::span<const uint8_t>());
  // The draw order is gamma, beta, then the lookup points. Changing it changes the challenges, and
  // with them the transcript state the first table prover starts from.
  s.bus.gamma = s.transcript.squeeze_b256("bus_gamma");
  s.bus.beta = s.transcript.squeeze_b256("bus_beta");
  s.lookup_points = must(draw_lookup_bus_points(p.permutation_checks, uint64_t{1} << tp.main_vars, p.chiplet_defs,
                                                tp.chiplet_traces, s.transcript),
                         "lookup points");
  s.bus.lookup_points = &s.lookup_points;

  s.claim_sources.clear();
  s.virtual_sources.clear();
  for (size_t t = 0; t < tables; ++t) {
    const std::span<const TraceColumn> columns = trace(t).columns();
    std::vector<PolyVariant> claim = t < chiplets ? must(table_column_sources(p.chiplet_defs[t], columns), "sources")
                                                  : must(table_column_sources(p, columns), "sources");
    // A copy, so that the fixed columns are applied to virt only and claim keeps the sources
    // without them.
    std::vector<PolyVariant> virt = claim;
    const std::span<const FixedColumn> fixed =
        t < chiplets ? std::span<const FixedColumn>(p.chiplet_defs[t].fixed_columns) : p.fixed_columns;
    if (Status st = apply_fixed_columns(virt, trace(t).num_vars(), virt.size(), fixed); !st.ok())
      throw std::runtime_error("fixed columns: " + st.error().message());
    s.claim_sources.push_back(std::move(claim));
    s.virtual_sources.push_back(std::move(virt));
  }

  // The helper columns are built from the sources with fixed columns applied, and they need the
  // rank clocks, pool and challenges from above, so this step comes after all of those.
  std::vector<LogUpTableInput> logup;
  for (size_t t = 0; t < tables; ++t)
    logup.push_back({s.virtual_sources[t], s.endpoints(t), s.shapes[t].degree, s.pool.tables[t].num_vars,
                     s.rank_clocks[t]});
  s.helpers = must(all_helper_columns(logup, s.pool, s.bus.gamma, s.bus.beta, s.lookup_points), "helper columns");

  // Clears a pad left by an earlier build, so that a setup rebuilt without zero knowledge has
  // none.
  s.pad.reset();
  if (zero_knowledge) {
    std::array<uint8_t, 32> key{};
    key[0] = 0x5a;
    s.pad = OneTimePad::expand(key, 1 << 14);
  }
}

}  // namespace morvat::test
