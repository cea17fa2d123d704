// The whole proof in the protocol's order: statement, roots, bus points,
// tables, evaluation batch, evaluation masks, fold, outer proof. The shapes
// (plans, fold pool, skip plans, outer code) come from the library's shape
// functions; every transcript operation and every check is the replay's own.

#include "tests/support/replay_checker.h"

#include <bit>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "commit/fold_pool.h"
#include "field/ligero_code.h"
#include "field/tower_basis.h"
#include "program/pair_bus_helpers.h"
#include "program/program_id.h"
#include "program/ring_switch_plan.h"
#include "program/table_shape.h"
#include "prover/table_facts.h"
#include "skip/skip_plan.h"
#include "tests/support/replay_checker_phases.h"
#include "tests/support/replay_checker_proof.h"
#include "wire/bundle_decoder.h"

namespace morvat::testing {
namespace {

// One table of the proof, chiplets first, the main table last.
struct TableInfo {
  std::string name;
  bool main = false;
  // Borrowed from the decoded bundle, like the two spans below, so the bundle must outlive this
  // record.
  const ConstraintAst* ast = nullptr;
  std::span<const BoundaryConstraint> boundaries;
  std::span<const PermutationCheck> endpoints;
  uint64_t num_columns = 0;
  // Log2 of the row count: 3 for a table of 8 rows.
  uint64_t num_vars = 0;
  TableShape shape;
  RingSwitchPlan plan;  // the table's own plan, as its header binds it
  // This and the skip plan are set in a second pass of shapes_of, because they depend on the pool,
  // which needs the plans of all tables first.
  TableProofShape proof_shape;
  SkipPlan skip;
  // The three pointers refer into the decoded proof. In logup, second holds the LogUp sums, one a
  // helper slot; in claims, second holds the claimed column values.
  const ProofSumcheck* sumcheck = nullptr;
  const ProofPair* logup = nullptr;
  const ProofPair* claims = nullptr;
};

// tables[i] and pool.tables[i] describe the same table, and the main table is the last one; the
// replay relies on both.
struct Shapes {
  std::vector<TableInfo> tables;
  FoldPool pool;
};

// x & (x - 1) clears the lowest set bit: 8 & 7 is 0, while 6 & 5 leaves 4. Zero is excluded since
// it has no logarithm, and countr_zero would report 64 for it.
bool power_of_two(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

// What the proof shape reads of the table's pool record: the library's
// reading, which a verifier shares.
FoldTableFacts facts_of(const TableFold& t) { return fold_table_facts(t); }

// Absorbs column, row, a kind tag and then the payload. The tag (0 for a public input, 1 for a
// constant) keeps the two forms apart in the transcript. Main-table boundaries go through here
// too, under the same chiplet labels.
void absorb_boundary(Transcript& t, const BoundaryConstraint& b) {
  t.absorb_u64("chiplet_bnd_col", b.col_idx);
  t.absorb_u64("chiplet_bnd_row", b.row_idx);
  if (const auto* pub = b.target.get_if<BoundaryTarget::PublicInput>()) {
    t.absorb_u64("chiplet_bnd_kind", 0);
    t.absorb_u64("chiplet_bnd_pub", pub->index);
  } else {
    t.absorb_u64("chiplet_bnd_kind", 1);
    t.absorb_element("chiplet_bnd_const", b.target.get_if<BoundaryTarget::Constant>()->value);
  }
}

std::span<const uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// "lookup_bus_count", the buses' ids and heights, then each bus's ids again
// with its "r_bus" squeezes; the buses in bytewise order of their ids.
std::string draw_lookup_points(Transcript& t, const std::vector<TableInfo>& tables) {
  // The map gives the bytewise order the transcript needs, whatever order the tables name the
  // buses in, and merges the endpoints of one bus into one entry.
  std::map<std::string, uint64_t> heights;
  // The main table first, then the chiplets; the maximum does not care.
  for (const TableInfo& table : tables)
    for (const PermutationCheck& e : table.endpoints)
      if (e.spec.kind == BusKind::Lookup) {
        uint64_t& h = heights[e.bus_id];
        // A new entry starts at 0, so the first table sets it. A bus used by tables of 8 and 32
        // rows ends with height 32.
        h = std::max(h, uint64_t{1} << table.num_vars);
      }
  // Absorbed even when there is no lookup bus, as a count of 0.
  t.absorb_u64("lookup_bus_count", heights.size());
  for (const auto& [id, n_max] : heights) {
    t.absorb_bytes("lookup_bus_id", bytes_of(id));
    t.absorb_u64("lookup_bus_n_max", n_max);
  }
  // A second loop, so that all ids and heights are in the transcript before the first point is
  // drawn.
  for (const auto& [id, n_max] : heights) {
    t.absorb_bytes("lookup_bus_id", bytes_of(id));
    // One squeeze for each variable of the height, so a height of 32 draws five. The values are
    // dropped, but the squeezes must happen, because they belong to the transcript's sequence of
    // operations.
    for (int j = 0; j < std::countr_zero(n_max); ++j) (void)t.squeeze("r_bus");
  }
  return {};
}

// Builds the table records, lays out the pool from their plans, then derives what depends on the
// pool. Returns an empty string on success, else the reason; out may be partly filled by then.
std::string shapes_of(const wire::DecodedBundle& bundle, const DecodedProof& proof, Shapes& out) {
  const Program& program = bundle.program;
  const ProofConfig& config = bundle.config;
  const size_t chiplets = program.chiplet_defs.size();
  // The loop below indexes all four lists by chiplet number, so their lengths are settled first.
  if (proof.chiplet_num_rows.size() != chiplets || proof.chiplet_sumchecks.size() != chiplets ||
      proof.chiplet_logups.size() != chiplets || proof.chiplet_claims.size() != chiplets)
    return "the proof's chiplet lists do not have one entry a chiplet";
  // The bound is inclusive: the extra last turn handles the main table.
  for (size_t i = 0; i <= chiplets; ++i) {
    TableInfo t;
    if (i < chiplets) {
      const ChipletDef& d = program.chiplet_defs[i];
      // The shift also refuses counts of 2^40 and above, as 2^40 >> 40 is 1.
      if (!power_of_two(proof.chiplet_num_rows[i]) || proof.chiplet_num_rows[i] >> 40)
        return "a chiplet row count is not a power of two";
      t.name = d.name;
      t.ast = &d.constraint_ast;
      t.boundaries = d.boundary_constraints;
      t.endpoints = d.permutation_checks;
      t.num_columns = d.num_columns;
      t.num_vars = static_cast<uint64_t>(std::countr_zero(proof.chiplet_num_rows[i]));
      Result<TableShape> s = TableShape::compute(d);
      if (!s.ok()) return "chiplet " + std::to_string(i) + " has no shape: " + s.error().message();
      t.shape = *s;
      Result<RingSwitchPlan> plan = table_ring_switch_plan(d, d.constraint_ast, t.shape, config.zero_knowledge);
      if (!plan.ok()) return "chiplet " + std::to_string(i) + " has no plan: " + plan.error().message();
      t.plan = std::move(plan).value();
      t.sumcheck = &proof.chiplet_sumchecks[i];
      t.logup = &proof.chiplet_logups[i];
      t.claims = &proof.chiplet_claims[i];
    } else {
      // The main table's height comes from the bundle's instance, whereas chiplet heights are read
      // from the proof.
      if (!power_of_two(bundle.instance.num_rows)) return "the main row count is not a power of two";
      t.name = program.name;
      t.main = true;
      t.ast = &program.constraint_ast;
      t.boundaries = program.boundary_constraints;
      t.endpoints = program.permutation_checks;
      t.num_columns = program.num_columns;
      t.num_vars = static_cast<uint64_t>(std::countr_zero(bundle.instance.num_rows));
      Result<TableShape> s = TableShape::compute(program);
      if (!s.ok()) return "the main table has no shape: " + s.error().message();
      t.shape = *s;
      Result<RingSwitchPlan> plan =
          table_ring_switch_plan(program, program.constraint_ast, t.shape, config.zero_knowledge);
      if (!plan.ok()) return "the main table has no plan: " + plan.error().message();
      t.plan = std::move(plan).value();
      t.sumcheck = &proof.main_sumcheck;
      t.logup = &proof.main_logup;
      t.claims = &proof.main_claims;
    }
    out.tables.push_back(std::move(t));
  }
  std::vector<FoldTableInput> inputs;
  // Inputs follow the order of out.tables, which is what lets one index address both lists. Each
  // record keeps its plan, since replay_check later absorbs its row bytes.
  for (const TableInfo& t : out.tables) inputs.push_back({t.plan, t.num_vars});
  Result<FoldPool> pool = FoldPool::layout(std::move(inputs), config);
  if (!pool.ok()) return "the statement has no fold layout: " + pool.error().message();
  out.pool = std::move(pool).value();
  for (size_t i = 0; i < out.tables.size(); ++i) {
    TableInfo& t = out.tables[i];
    t.proof_shape = table_proof_shape(t.shape, facts_of(out.pool.tables[i]));
    t.skip = choose_skip(t.proof_shape);
  }
  return {};
}

// ---- the evaluation batch's initial claim --------------------------------

uint64_t type_width(ColumnType t) {
  switch (t) {
    case ColumnType::Bit: return 1;
    case ColumnType::B8: return 8;
    case ColumnType::B16: return 16;
    case ColumnType::B32: return 32;
    case ColumnType::B64: return 64;
    default: return 128;
  }
}

// A narrow column's map of a claimed value: the w-bit chunks of its tower
// form, chunk c read as an element of the w-bit subfield (the tower form's
// low bits), weighted by eq(rmix, c). The identity for B128.
B256 lane_map(ColumnType type, const B256& v, std::span<const B256> rmix_eq) {
  // Splits v into 256 / w chunks, so rmix_eq needs that many entries for a narrow type: 32 for B8.
  // It is not read for B128, where callers pass an empty table.
  const uint64_t w = type_width(type);
  if (w == 128) return v;
  const B256 tower = poly_to_tower(v);
  const uint64_t words[4] = {tower.c0.lo, tower.c0.hi, tower.c1.lo, tower.c1.hi};
  B256 sum = B256::zero();
  for (uint64_t c = 0; c < 256 / w; ++c) {
    const uint64_t bit = c * w;
    // Each narrow width divides 64, so a chunk never straddles two words. For w = 16 and c = 5 the
    // chunk starts at bit 80, which is bit 16 of words[1].
    uint64_t chunk = words[bit / 64] >> (bit % 64);
    // A 64-bit chunk is already a whole word, and shifting by 64 to build its mask would be
    // undefined.
    if (w < 64) chunk &= (uint64_t{1} << w) - 1;
    if (chunk == 0) continue;
    sum += rmix_eq[c] * tower_to_poly(B256::from_b128(B128{chunk, 0}));
  }
  return sum;
}

}  // namespace

// Rebuilds the claim the evaluation batch starts from, as a weighted sum over the present column
// slots of all tables. The values must already be in polynomial form, as replay_check stores them;
// eta and rmix are converted here, while rho is used as given.
B256 eval_batch_initial_claim(const FoldPool& pool, std::span<const std::vector<B256>> values, const B256& eta_tower,
                              std::span<const B256> rho, std::span<const B256> rmix) {
  // Counts the caller failed to check end the test (at() and this throw) rather
  // than read past a list.
  if (values.size() < pool.tables.size()) throw std::out_of_range("one list of claimed values a table is due");
  const B256 eta = tower_to_poly(eta_tower);
  std::vector<B256> powers = {B256::one()};
  // Holds eta^0 up to eta^top_power. Slots take the power of their layer, and the last power
  // separates next-row claims from current-row claims.
  for (uint64_t i = 0; i < pool.top_power(); ++i) powers.push_back(powers.back() * eta);
  std::vector<B256> rmix_poly;
  for (const B256& r : rmix) rmix_poly.push_back(tower_to_poly(r));
  B256 total = B256::zero();
  for (size_t t = 0; t < pool.tables.size(); ++t) {
    const TableFold& tf = pool.tables[t];
    const std::vector<B256>& v = values[t];
    // A table's claimed values list the current-row claims first, then the next-row ones. With
    // p_count = 10, a next-row slot of index 2 reads v[12].
    const uint64_t p_count = tf.plan.next_row_slots.size();
    for (size_t f = 0; f < tf.plan.units.size() && f < tf.slots.size(); ++f) {
      const ClaimSlot& slot = tf.slots[f];
      if (slot.present == 0) continue;
      const FoldUnit& unit = pool.params.units[slot.unit];
      B256 m = powers[slot.layer];
      // Multiplies in eq(rho, slot.column) over the unit's variables beyond its rows. With two
      // such variables, column 2 (binary 10) gives (1 + rho[0]) * rho[1].
      for (uint64_t b = 0; b < unit.vars - unit.log_rows; ++b)
        m *= ((slot.column >> b) & 1) ? rho[b] : B256::one() + rho[b];
      const PlanUnit& col = tf.plan.units[f];
      const uint64_t w = type_width(col.type);
      // d ends as log2(256 / w), the number of variables needed to index the chunks: 8 for Bit, 5
      // for B8, 2 for B64. A narrow column therefore needs at least d values in rmix.
      uint64_t d = 0;
      while ((uint64_t{256} >> d) > w) ++d;
      const std::vector<B256> rmix_eq = w == 128 ? std::vector<B256>{} : eq_table(std::span(rmix_poly).first(d));
      B256 a1 = B256::zero(), a2 = B256::zero();
      for (size_t j = 0; j < col.positions.size(); ++j) {
        const uint64_t pos = col.positions[j];
        // Weights the j-th column of the unit by the tower basis element at bit j * w. For w = 8
        // and j = 9 that is bit 72, so bit 8 of the high word. Positions must fit in 128 bits,
        // that is j * w below 128.
        const B256 beta = B256::from_b128(tower_to_poly(B128{j * w < 64 ? uint64_t{1} << (j * w) : 0,
                                                             j * w >= 64 ? uint64_t{1} << (j * w - 64) : 0}));
        a1 += beta * lane_map(col.type, v.at(pos), rmix_eq);
        const PlanNextRowSlot& s = tf.plan.next_row_slots.at(pos);
        // Columns without a next-row opening add nothing to a2.
        if (s.present != 0) a2 += beta * lane_map(col.type, v.at(s.index + p_count), rmix_eq);
      }
      // One slot adds its weight times (current-row part + eta^top_power * next-row part).
      total += m * (a1 + powers.back() * a2);
    }
  }
  return total;
}

// Replays the verifier's side of a proof on a single transcript. Each absorb and squeeze depends
// on those before it, so moving, adding or dropping one changes the later challenges. The first
// failed check ends the replay.
ReplayReport replay_check(std::span<const uint8_t> bundle_bytes, std::span<const uint8_t> label,
                          std::span<const uint8_t> proof_bytes) {
  ReplayReport report;
  auto fail = [&](std::string why) {
    // Counters gathered before the failure stay in the returned report.
    report.failure = std::move(why);
    return report;
  };
  Result<wire::DecodedBundle> bundle = wire::decode_bundle(bundle_bytes);
  if (!bundle.ok()) return fail("the bundle does not decode: " + bundle.error().message());
  const Program& program = bundle->program;
  const ProofConfig& config = bundle->config;
  report.zero_knowledge = config.zero_knowledge;
  DecodeResult decoded = decode_proof(proof_bytes);
  if (!decoded.proof) return fail(decoded.failure);
  const DecodedProof& proof = *decoded.proof;
  if (proof.version != 9) return fail("the proof's version is not 9");
  // Both presences are settled here, in both directions, so later code can dereference pad_root
  // and outer whenever zero knowledge is on.
  if (proof.pad_root.has_value() != config.zero_knowledge || proof.outer.has_value() != config.zero_knowledge)
    return fail("the pad root and the outer proof are present exactly with zero knowledge");

  Shapes shapes;
  if (std::string s = shapes_of(*bundle, proof, shapes); !s.empty()) return fail(s);
  const FoldPool& pool = shapes.pool;
  const std::vector<TableInfo>& tables = shapes.tables;
  const TableInfo& main = tables.back();
  report.tables = tables.size();

  // The statement.
  Transcript t = Transcript::create(label);
  t.absorb_bytes("program_id", compute_program_id(program, program.chiplet_defs, program.inline_chiplets));
  t.absorb_u64("num_columns", program.num_columns);
  t.absorb_u64("num_rows", bundle->instance.num_rows);
  t.absorb_u64("zero_knowledge", config.zero_knowledge ? 1 : 0);
  t.absorb_u64("num_queries", config.num_queries);
  t.absorb_u64("log_inv_rate", config.log_inv_rate);
  t.absorb_u64("fold_arity_log", config.fold_arity_log);
  t.absorb_u64("early_stop_vars", config.early_stop_vars);
  t.absorb_u64("outer_queries", config.outer_queries);
  t.absorb_u64("main_row_bytes", row_bytes(main.plan));
  t.absorb_elements("public_input", bundle->instance.public_inputs);
  for (const BoundaryConstraint& b : program.boundary_constraints) absorb_boundary(t, b);
  // Stops before the last entry: the main table was absorbed above under its own labels.
  for (size_t i = 0; i + 1 < tables.size(); ++i) {
    const TableInfo& c = tables[i];
    t.absorb_bytes("chiplet_name", bytes_of(c.name));
    t.absorb_u64("chiplet_num_rows", uint64_t{1} << c.num_vars);
    t.absorb_u64("chiplet_num_cols", c.num_columns);
    t.absorb_u64("chiplet_row_bytes", row_bytes(c.plan));
    for (const BoundaryConstraint& b : c.boundaries) absorb_boundary(t, b);
  }

  // The commitments before the bus challenges.
  if (proof.trace_root.size() != 32) return fail("the trace root is not 32 bytes");
  t.absorb_bytes("trace_root", proof.trace_root);
  if (config.zero_knowledge) {
    if (proof.pad_root->size() != 32) return fail("the pad root is not 32 bytes");
    t.absorb_bytes("pad_root", *proof.pad_root);
  }
  (void)t.squeeze("bus_gamma");
  (void)t.squeeze("bus_beta");
  draw_lookup_points(t, tables);
  const bool helper_group = pool.find_group(1) != nullptr;
  // Checked both ways: a missing root would be dereferenced later, and a surplus one would be
  // ignored without ever entering the transcript.
  if (proof.logup_h_root.has_value() != helper_group)
    return fail("the LogUp helper root is present exactly when the pool commits a helper group");
  if (helper_group) {
    if (proof.logup_h_root->size() != 32) return fail("the LogUp helper root is not 32 bytes");
    // The helper root goes in after the bus challenges, unlike the trace and pad roots, which
    // precede them.
    t.absorb_bytes("logup_h_root", *proof.logup_h_root);
  }

  // The tables.
  std::vector<TableReplayOutput> proved(tables.size());
  std::vector<std::vector<B256>> claimed(tables.size());
  for (size_t i = 0; i < tables.size(); ++i) {
    const TableInfo& table = tables[i];
    const TableFold& tf = pool.tables[i];
    TableReplayInput in;
    in.num_vars = table.num_vars;
    in.skip = table.skip;
    // One further term when the table's plan has zero-knowledge masking; it is added to the logup
    // power below. With 20 roots, 3 boundaries and a mask the power is 24.
    const uint64_t masks = config.zero_knowledge && tf.plan.zk > 0 ? 1 : 0;
    in.logup_power = table.ast->roots.size() + table.boundaries.size() + masks;
    in.logup_claims = pair_bus_helpers(table.endpoints, table.shape.degree).size();
    // One value a current-row opening plus one a next-row opening, the layout
    // eval_batch_initial_claim reads back.
    in.claimed_values = tf.plan.next_row_slots.size() + tf.plan.num_next_row_slots;
    const std::string where = table.main ? std::string("main table") : "chiplet " + std::to_string(i);
    // All tables share the transcript, so they are replayed in list order, chiplets before the
    // main table.
    if (std::string s = replay_table(t, in, *table.sumcheck, *table.logup, *table.claims, &proved[i]); !s.empty())
      return fail(where + ": " + s);
    report.sumcheck_rounds += table.sumcheck->rounds.size();
    // The proof carries these values in tower form; they are converted once here for the products
    // of the batch claim.
    for (const B256& v : table.claims->second) claimed[i].push_back(tower_to_poly(v));
  }

  // Without zero knowledge the LogUp sums are in the clear: the sums of the
  // slots that share a label (a Lookup slot's bus id, none for Permutation
  // slots) must add up to zero, else some bus does not balance. With zero
  // knowledge the outer statement's labelled-sum rows carry the same rule.
  if (!config.zero_knowledge) {
    // The empty key gathers all permutation slots into a single sum, while each lookup bus has its
    // own. In characteristic 2 a sum s in a chiplet and the same s in the main table cancel, as s
    // + s = 0.
    std::map<std::optional<std::string>, B256> sums;
    for (const TableInfo& table : tables) {
      const std::vector<HelperSlot> slots = pair_bus_helpers(table.endpoints, table.shape.degree);
      for (size_t s = 0; s < slots.size(); ++s) {  // one sum a slot: replay_table checked the count
        // This label is the bus id and hides the function's transcript label inside the loop.
        std::optional<std::string> label;
        if (slots[s].lookup) label = table.endpoints[slots[s].first].bus_id;
        sums[label] += table.logup->second[s];
      }
    }
    for (const auto& entry : sums)
      if (!entry.second.is_zero())
        return fail(entry.first ? "the LogUp sums of lookup bus \"" + *entry.first + "\" do not add up to zero"
                                : std::string("the permutation buses' LogUp sums do not add up to zero"));
  }

  // The evaluation batch.
  uint64_t lanes = 0, masks = 0;
  // Units that are not masks count as lanes, the same split the unit values use below.
  for (const FoldUnit& u : pool.params.units) (u.kind == UnitKind::Mask ? masks : lanes) += 1;
  EvalReplayInput eval;
  eval.rho_count = pool.block_challenges;
  eval.mixing = false;
  // One narrow column in any table turns mixing on for the whole batch.
  for (const TableFold& tf : pool.tables) eval.mixing = eval.mixing || has_narrow_columns(tf.plan);
  eval.rounds = pool.params.max_vars;
  eval.lanes = lanes;
  // A callback, because eta, rho and rmix are known only once the batch replay has drawn them. It
  // captures by reference; pool and claimed outlive the call.
  eval.initial_claim = [&](const B256& eta, std::span<const B256> rho, std::span<const B256> rmix) {
    return eval_batch_initial_claim(pool, claimed, eta, rho, rmix);
  };
  EvalReplayOutput batch;
  if (std::string s = replay_eval_batch(t, eval, proof.eval_sumcheck, proof.eval_masters, &batch); !s.empty())
    return fail("evaluation batch: " + s);
  report.sumcheck_rounds += proof.eval_sumcheck.rounds.size();

  // The evaluation masks: one value a mask unit.
  if (proof.eval_masks.size() != masks) return fail("one evaluation mask a mask unit is due");
  t.absorb_elements("eval_masks", proof.eval_masks);

  // The fold, at the batch's point: lane units at their master evaluations,
  // mask units at their mask evaluations.
  std::vector<B256> unit_values;
  // Lane and mask units may be interleaved, so each kind has its own cursor. Units lane, mask,
  // lane read eval_masters[0], eval_masks[0], eval_masters[1].
  for (size_t i = 0, lane = 0, mask = 0; i < pool.params.units.size(); ++i)
    unit_values.push_back(tower_to_poly(pool.params.units[i].kind == UnitKind::Mask ? proof.eval_masks[mask++]
                                                                                   : proof.eval_masters[lane++]));
  FoldReplayInput fold{&pool.params, batch.challenges, unit_values, {}};
  for (const FoldGroup& g : pool.params.groups) {
    // Skipped groups pass no root to the fold, so group_roots holds the remaining groups in order
    // rather than one entry a group.
    if (g.skip != 0) continue;
    const std::vector<uint8_t>& root = g.kind == 0 ? proof.trace_root : *proof.logup_h_root;
    Root r;
    // The length checks made when the roots were absorbed keep this copy within 32 bytes.
    std::copy(root.begin(), root.end(), r.begin());
    fold.group_roots.push_back(r);
  }
  FoldReplayOutput folded;
  if (std::string s = replay_fold(t, fold,
                                  {proof.fold_round_values, proof.fold_round_roots, proof.fold_final_layer,
                                   proof.fold_openings},
                                  &folded);
      !s.empty())
    return fail("fold: " + s);
  // Two values count as one round, so 24 values add 12 rounds.
  report.sumcheck_rounds += proof.fold_round_values.size() / 2;
  report.merkle_openings += folded.openings;
  report.fold_queries = folded.queries.size();

  // The outer proof.
  if (config.zero_knowledge) {
    // Sizes the outer code from the shapes alone: two scalars for each of the max_vars batch
    // rounds, plus each table's zerocheck scalars; wires are the helper lanes and multiplication
    // nodes.
    uint64_t scalars = 2 * pool.params.max_vars, wires = 0;
    bool narrow = false;
    for (const TableInfo& table : tables) {
      scalars += zerocheck_scalar_count(table.proof_shape);
      wires += table.proof_shape.helper_lanes + table.proof_shape.mul_nodes;
      narrow = narrow || table.proof_shape.narrow_columns;
    }
    // Added once for the proof, however many tables have narrow columns.
    if (narrow) wires += 255;
    Result<OuterCodeParams> params = outer_code_params(config, scalars, wires);
    if (!params.ok()) return fail("no outer code: " + params.error().message());
    Result<LigeroCode> code = LigeroCode::create(params->message_len, params->codeword_len);
    if (!code.ok()) return fail("no outer code: " + code.error().message());
    const uint64_t usable = params->usable;
    // Row counts are rounded up: 100 scalars at 30 usable places need 129 / 30 = 4 rows. Wires get
    // at least one row even when there are none.
    OuterReplayInput outer{&*code, (scalars + usable - 1) / usable, std::max<uint64_t>(1, (wires + usable - 1) / usable),
                           usable, params->queries, {}, std::nullopt};
    std::copy(proof.pad_root->begin(), proof.pad_root->end(), outer.pad_root.begin());
    OuterReplayOutput o;
    if (std::string s = replay_outer(t, outer, *proof.outer, &o); !s.empty()) return fail("outer proof: " + s);
    report.merkle_openings += 2;
    report.outer_columns = o.columns;
  }
  return report;
}

}  // namespace morvat::testing
