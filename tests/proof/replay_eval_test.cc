// The replay checker's evaluation batch on prove_eval_batch's own proofs over
// a real fold pool: with zero knowledge the batch's chain starts from the
// masked claim that the checker forms from the claimed values alone (lane
// maps of narrow columns through the mixing challenges, next-row values,
// block positions), so any claimed values make an honest batch; a changed
// claimed value, round value, final value or master evaluation is refused.

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "commit/fold_pool.h"
#include "commit/one_time_pad.h"
#include "field/tower_basis.h"
#include "commit/fold_prover.h"
#include "commit/group_commit.h"
#include "table/eval_batch.h"
#include "tests/commit/fold_instance.h"
#include "tests/support/replay_checker_phases.h"

namespace morvat {
namespace {

// Prover and verifier must start from the same label, or their first challenges would already
// differ. Each call returns a transcript with nothing absorbed after the label.
Transcript fresh() {
  static const uint8_t label[] = {'r', 'e', 'p', 'l', 'a', 'y', '-', 'e', 'v', 'a', 'l'};
  return Transcript::create(label);
}

// One number picks both the byte and the bit: 45 gives byte 13 (45 % 32) and bit 5 (45 % 8). The
// XOR mask is never zero, so the result always differs from v, and callers can pass a raw random
// number.
B256 flipped(const B256& v, size_t byte) {
  std::array<uint8_t, 32> b = v.bytes();
  b[byte % 32] ^= uint8_t{1} << (byte % 8);
  return *B256::from_bytes(b);
}

ProofConfig zk_config() {
  ProofConfig c;
  c.fold_arity_log = 2;
  c.early_stop_vars = 3;
  c.log_inv_rate = 1;
  c.num_queries = 8;
  c.zero_knowledge = true;
  c.outer_queries = 1;
  return c;
}

// A table: its row variables, column layout, next-row marks (bit 0 a
// next-row read), LogUp helper polynomials and whether columns are packed.
struct TableSpec {
  uint64_t num_vars;
  std::vector<ColumnType> layout;
  // May be shorter than the layout; pool_of fills the rest with zeros, meaning no next-row read.
  std::vector<uint8_t> marks;
  uint64_t helpers = 0;
  bool packing = false;
};

FoldPool pool_of(const std::vector<TableSpec>& tables, const ProofConfig& c) {
  std::vector<FoldTableInput> in;
  for (const TableSpec& t : tables) {
    std::vector<uint8_t> marks = t.marks;
    marks.resize(t.layout.size(), 0);
    Result<RingSwitchPlan> plan =
        RingSwitchPlan::build(t.layout, std::nullopt, c.zero_knowledge, t.helpers, marks, t.packing);
    EXPECT_TRUE(plan.ok()) << (plan.ok() ? "" : plan.error().message());
    in.push_back({std::move(plan).value(), t.num_vars});
  }
  // Tables keep the order of the specs, and points and values are later matched to them by
  // position.
  Result<FoldPool> pool = FoldPool::layout(std::move(in), c);
  EXPECT_TRUE(pool.ok()) << (pool.ok() ? "" : pool.error().message());
  return std::move(pool).value();
}

struct EvalCase {
  FoldPool pool;
  testing::FoldUnits units;
  std::vector<std::vector<B256>> points, values;  // per table; values polynomial form
  std::vector<B256> skip = {B256::one()};
};

EvalCase make_case(FoldPool pool, uint64_t seed) {
  // The pool moves into the case first, and everything after reads it from there, because the
  // parameter is left moved-from.
  EvalCase c{std::move(pool), {}, {}, {}};
  c.units = testing::make_fold_units(c.pool.params, seed);
  std::mt19937_64 g(seed);
  // Members of a braced list are evaluated from left to right, so the four draws have a fixed
  // order and a seed reproduces the same element everywhere.
  auto element = [&] { return B256{{g(), g()}, {g(), g()}}; };
  for (const TableFold& tf : c.pool.tables) {
    // A table has one value for each entry of next_row_slots and then num_next_row_slots more, so
    // next-row reads lengthen the list beyond the slots themselves.
    std::vector<B256> point(tf.num_vars), values(tf.plan.next_row_slots.size() + tf.plan.num_next_row_slots);
    for (B256& p : point) p = element();
    for (B256& v : values) v = element();
    c.points.push_back(std::move(point));
    c.values.push_back(std::move(values));
  }
  return c;
}

std::vector<EvalClaimRecord> records_of(const EvalCase& c, const std::vector<std::vector<B256>>& values) {
  std::vector<EvalClaimRecord> out;
  for (size_t t = 0; t < c.points.size(); ++t) out.push_back({c.skip, c.points[t], values[t]});
  return out;
}

testing::EvalReplayInput replay_input(const EvalCase& c, const std::vector<std::vector<B256>>& values) {
  testing::EvalReplayInput in;
  in.rho_count = c.pool.block_challenges;
  // One flag serves the whole batch: a single table with narrow columns turns mixing on for all of
  // them.
  for (const TableFold& tf : c.pool.tables) in.mixing = in.mixing || has_narrow_columns(tf.plan);
  in.rounds = c.pool.params.max_vars;
  // Mask units are not counted, in line with the batch output, which has master evaluations for
  // the other units only.
  for (const FoldUnit& u : c.pool.params.units) in.lanes += u.kind == UnitKind::Mask ? 0 : 1;
  const FoldPool* pool = &c.pool;
  // The pool is captured by pointer, so the EvalCase must outlive the returned input. The values
  // are captured by copy, which lets a caller pass a changed local set and drop it afterwards.
  in.initial_claim = [pool, values](const B256& eta, std::span<const B256> rho, std::span<const B256> rmix) {
    return testing::eval_batch_initial_claim(*pool, values, eta, rho, rmix);
  };
  return in;
}

testing::ProofSumcheck view_of(const EvalBatchOutput& out) { return {out.round_polys, out.final_value, out.skip_values}; }

TEST(ReplayEvalBatch, AcceptsMaskedBatchesOverRealPoolsAndRefusesChanges) {
  using CT = ColumnType;
  const std::vector<std::vector<TableSpec>> cases = {
      {{8, {CT::B128, CT::B128}, {1, 0}}},  // no mixing; one next-row claim
      {{7, {CT::B32, CT::B8, CT::Bit, CT::B128}, {0, 1, 1, 0}}, {9, {CT::B64, CT::B16}, {}, 2}},
      {{10, {CT::B32, CT::B32, CT::B32}, {1, 0, 1}, 0, true}, {6, {CT::B128}, {1}, 1},
       {8, {CT::Bit, CT::Bit, CT::B8, CT::B16}, {0, 1, 0, 1}, 0, true}},  // packed slices
  };
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    SCOPED_TRACE(ci);
    const ProofConfig config = zk_config();
    EvalCase c = make_case(pool_of(cases[ci], config), 300 + ci);
    const std::vector<const MaskStream*> streams = c.units.stream_ptrs();
    std::array<uint8_t, 32> key{7};
    // Room for two pad elements in each of max_vars rounds, matching the two values a round sends,
    // and four more: 10 variables would give 24.
    OneTimePad pad = OneTimePad::expand(key, 2 * c.pool.params.max_vars + 4);
    Transcript prover = fresh();
    const std::vector<EvalClaimRecord> claims = records_of(c, c.values);
    Result<EvalBatchOutput> out = prove_eval_batch(c.pool, claims, streams, prover, nullptr, &pad);
    ASSERT_TRUE(out.ok()) << out.error().message();

    const testing::EvalReplayInput in = replay_input(c, c.values);
    Transcript verifier = fresh();
    testing::EvalReplayOutput replayed;
    // An empty message means acceptance. The replay gets only the claims and what the prover sent,
    // never the prover's challenges, so the comparisons below are a real check that it derived
    // them itself.
    ASSERT_EQ(testing::replay_eval_batch(verifier, in, view_of(*out), out->master_evals, &replayed), "");
    EXPECT_EQ(replayed.challenges, out->challenges);
    EXPECT_EQ(replayed.rmix, out->rmix);
    EXPECT_EQ(replayed.rmix.size(), in.mixing ? 8u : 0u);
    // A challenge drawn now depends on all that was absorbed before it. Equal values show that
    // both sides absorbed the same data in the same order, also after the last challenge of the
    // batch.
    EXPECT_EQ(prover.squeeze("after"), verifier.squeeze("after"));
    // These counts guard the cases themselves: if a layout change left no next-row slot, or no
    // unit with several positions in the packed case, the test would pass without exercising them.
    uint64_t next_rows = 0, slices = 0;
    for (const TableFold& tf : c.pool.tables) {
      next_rows += tf.plan.num_next_row_slots;
      for (const PlanUnit& u : tf.plan.units) slices = std::max<uint64_t>(slices, u.positions.size());
    }
    EXPECT_GT(next_rows, 0u);
    if (ci == 2) {
      EXPECT_GT(slices, 1u);
    }

    // Each attempt needs its own fresh transcript, since a replay advances the one it is given.
    auto refused = [&](const testing::EvalReplayInput& i, const testing::ProofSumcheck& s,
                       const std::vector<B256>& masters) {
      Transcript t = fresh();
      return !testing::replay_eval_batch(t, i, s, masters).empty();
    };
    std::mt19937_64 g(ci);
    // Every claimed value moves the masked claim the chain starts from.
    for (size_t t = 0; t < c.values.size(); ++t)
      for (size_t j = 0; j < c.values[t].size(); ++j) {
        // The changed set is used only to rebuild the initial claim; the proof stays the honest
        // one, so a refusal comes from the claim alone.
        std::vector<std::vector<B256>> values = c.values;
        values[t][j] = flipped(values[t][j], g());
        EXPECT_TRUE(refused(replay_input(c, values), view_of(*out), out->master_evals)) << "table " << t << " value " << j;
      }
    for (size_t r = 0; r < out->round_polys.size(); ++r)
      for (size_t j = 0; j < 2; ++j) {
        testing::ProofSumcheck s = view_of(*out);
        s.rounds[r][j] = flipped(s.rounds[r][j], g());
        EXPECT_TRUE(refused(in, s, out->master_evals)) << "round " << r << " value " << j;
      }
    testing::ProofSumcheck s = view_of(*out);
    s.final_value = flipped(s.final_value, g());
    EXPECT_TRUE(refused(in, s, out->master_evals)) << "final value";
    std::vector<B256> masters = out->master_evals;
    // This changes the shape and not a value: the list no longer has an entry for each lane.
    masters.pop_back();
    EXPECT_TRUE(refused(in, view_of(*out), masters)) << "a master evaluation missing";
  }
}

// The fold after the batch, as the whole proof runs it: the lanes' opening
// tables are the fold's partial claims, and the checker's unit values at the
// batch's point are the master evaluations (lanes) and the mask values.
TEST(ReplayEvalBatch, TheFoldOpensTheMasterEvaluations) {
  using CT = ColumnType;
  const std::vector<TableSpec> tables = {{9, {CT::B32, CT::B8, CT::B128}, {1, 0, 0}, 1, true},
                                         {7, {CT::B64, CT::Bit}, {0, 1}}};
  const ProofConfig config = zk_config();
  EvalCase c = make_case(pool_of(tables, config), 77);
  const FoldParams& p = c.pool.params;
  const std::vector<const MaskStream*> streams = c.units.stream_ptrs();
  std::array<uint8_t, 32> key{9};
  OneTimePad pad = OneTimePad::expand(key, 2 * p.max_vars + 4);
  Transcript prover = fresh();
  Result<EvalBatchOutput> out = prove_eval_batch(c.pool, records_of(c, c.values), streams, prover, nullptr, &pad);
  ASSERT_TRUE(out.ok()) << out.error().message();

  std::vector<MerkleTree> trees;
  std::vector<testing::Root> roots;
  for (const FoldGroup& g : p.groups) {
    // Groups with a non-zero skip get no tree here, so trees and roots hold the remaining groups
    // in pool order.
    if (g.skip != 0) continue;
    Result<MerkleTree> t = commit_polynomials(c.pool, g, c.units.group_streams(g), nullptr);
    ASSERT_TRUE(t.ok());
    roots.push_back(t->root());
    trees.push_back(std::move(t).value());
  }
  FoldInput in;
  // The fold has to open at the point the batch ended on; that shared point is what ties the two
  // phases together.
  in.point = out->challenges;
  const uint64_t b = p.fold_arity_log;
  const std::vector<B256> eq_rest = testing::eq_table(std::span<const B256>(in.point).subspan(b));
  in.streams = streams;
  std::vector<B256> unit_values;
  // Two counters are needed: i runs over all units, while lane moves only past those that are not
  // masks, because opening_tables and master_evals have no entries for masks.
  for (size_t i = 0, lane = 0; i < p.units.size(); ++i) {
    if (p.units[i].kind != UnitKind::Mask) {
      ASSERT_LT(lane, out->opening_tables.size());
      in.unit_claims.push_back(out->opening_tables[lane]);
      // The batch gives its evaluations in the tower basis and the fold check works in the
      // polynomial basis, so each is converted before use.
      unit_values.push_back(tower_to_poly(out->master_evals[lane++]));
      continue;
    }
    // A mask unit's claims and value from its cells, as the mask phase gives them.
    const uint64_t d = p.max_vars - p.units[i].vars, free_log = b - d;
    std::vector<B256> claims(uint64_t{1} << free_log);
    for (uint64_t x = 0; x < eq_rest.size(); ++x)
      for (uint64_t j = 0; j < claims.size(); ++j) {
        const B256& e = eq_rest[x];
        // The low free_log bits of a cell's index choose the claim and the higher bits choose x:
        // with free_log = 1, x = 3 and j = 1 read cell 7.
        const B128& l = c.units.lanes[i][j + (x << free_log)];
        claims[j] += B256{e.c0 * l, e.c1 * l};
      }
    // A unit that is d variables short skips the first d coordinates of the point; its own free
    // ones are those from d up to b, and eq_rest has covered the rest.
    const std::vector<B256> eq_free = testing::eq_table(std::span<const B256>(in.point).subspan(d, free_log));
    B256 value{};
    for (uint64_t j = 0; j < claims.size(); ++j) value += claims[j] * eq_free[j];
    unit_values.push_back(value);
    in.unit_claims.push_back(std::move(claims));
  }
  // Pointers are taken only now that trees is complete. Taken inside the loop above, they could
  // dangle when a later push_back reallocated the vector.
  for (const MerkleTree& t : trees) in.group_trees.push_back(&t);
  Result<FoldProof> fold = prove_fold(c.pool, in, prover, nullptr);
  ASSERT_TRUE(fold.ok()) << fold.error().message();

  Transcript verifier = fresh();
  ASSERT_EQ(testing::replay_eval_batch(verifier, replay_input(c, c.values), view_of(*out), out->master_evals), "");
  std::vector<testing::ProofOpening> openings;
  for (const MerkleOpening& o : fold->openings) openings.push_back({o.values, o.siblings, o.cap});
  const testing::FoldView view{fold->round_values, fold->layer_roots, fold->final_layer, openings};
  // Keeps the transcript as it stands between batch and fold, because the replay below advances
  // verifier and the changed claim has to be tried from the same state.
  Transcript at_fold = verifier;
  ASSERT_EQ(testing::replay_fold(verifier, {&p, out->challenges, unit_values, roots}, view), "");
  EXPECT_EQ(prover.squeeze("after"), verifier.squeeze("after"));

  // Another master evaluation is another unit value: the fold's claim moves.
  std::vector<B256> other = unit_values;
  other[0] += B256::one();
  EXPECT_NE(testing::replay_fold(at_fold, {&p, out->challenges, other, roots}, view), "");
}

}  // namespace
}  // namespace morvat
