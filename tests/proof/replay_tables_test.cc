// The replay checker's table phase on the table provers' own proofs of a
// small program (a main table and two chiplets, buses, boundaries, next-row
// reads): every table's transcript replayed from its LogUp claims to its
// claimed values, with and without zero knowledge, and changes refused.

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "field/tower_basis.h"
#include "program/pair_bus_helpers.h"
#include "commit/mask_seeds.h"
#include "prover/prove_and_bind.h"
#include "table/eval_batch.h"
#include "skip/skip_plan.h"
#include "tests/support/replay_checker_phases.h"
#include "tests/support/table_setup.h"

namespace morvat {
namespace {

using test::TableSetup;

// Proves each table of a small program and replays the proof in the checker, with prover and
// checker each advancing their own copy of one starting transcript. The first test replays table
// after table, then repeats the replay with one proof part changed and expects a refusal. The
// second proves all tables, feeds their claims to the batch prover and replays only the batch.
// Tables must be proved in index order on the shared transcript, and the checker's copy must be
// taken before the proof it is to replay.
Result<TableClaims> prove_one(TableSetup& s, size_t t, Transcript& transcript, OneTimePad* pad) {
  const TableProverInput in = s.input(t);
  const uint8_t zk = s.config.zero_knowledge ? 1 : 0;
  // A copy, because the prover consumes its helper by move while the setup's own helpers are read
  // again later to build the mask streams.
  std::optional<HelperColumns> helper = s.helpers[t];
  if (t == s.main_index())
    return prove_main_table(in, transcript, zk, s.virtual_sources[t], s.claim_sources[t], std::move(helper), s.bus,
                            ChipletCatalog::builtin(), nullptr, pad);
  return prove_chiplet_table(in, transcript, zk, s.virtual_sources[t], s.claim_sources[t], std::move(helper), s.bus,
                             ChipletCatalog::builtin(), nullptr, pad);
}

// The checker is handed the point and claimed values in the tower basis, while the prover's
// results are in the polynomial one.
std::vector<B256> tower(std::span<const B256> v) {
  std::vector<B256> out;
  for (const B256& x : v) out.push_back(poly_to_tower(x));
  return out;
}

// What the checker reads of table t: from the shapes and the pool alone.
testing::TableReplayInput replay_input(const TableSetup& s, size_t t) {
  const TableFold& tf = s.pool.tables[t];
  testing::TableReplayInput in;
  in.num_vars = tf.num_vars;
  in.skip = choose_skip(s.proof_shapes[t]);
  const uint64_t masks = s.config.zero_knowledge && tf.plan.zk > 0 ? 1 : 0;
  // Chiplet definitions are indexed by the table number itself, so the main table's index must be
  // handled apart.
  const size_t boundaries = t == s.main_index() ? s.program->program.boundary_constraints.size()
                                                : s.program->program.chiplet_defs[t].boundary_constraints.size();
  // Constraint roots, boundaries and the optional mask are counted together: 5 roots, 2 boundaries
  // and a mask give 8.
  in.logup_power = s.ast(t).roots.size() + boundaries + masks;
  in.logup_claims = pair_bus_helpers(s.endpoints(t), s.shapes[t].degree).size();
  // Next-row slots add to the count: 10 entries with 3 next-row slots give 13 values.
  in.claimed_values = tf.plan.next_row_slots.size() + tf.plan.num_next_row_slots;
  return in;
}

class ReplayTables : public ::testing::TestWithParam<bool> {};

TEST_P(ReplayTables, AcceptsEveryTableOfAProgramAndRefusesChanges) {
  const test::TestProgram program = test::build_test_program(9, 21);
  TableSetup s;
  test::build_table_setup(s, program, GetParam());
  ASSERT_EQ(s.num_tables(), 3u);
  uint64_t skipped = 0;
  // Copied before the first proof and then carried through the loop, so each table's replay starts
  // where the previous one ended.
  Transcript verifier = s.transcript;
  OneTimePad* pad = s.pad ? &*s.pad : nullptr;
  std::mt19937_64 g(3);
  for (size_t t = 0; t < s.num_tables(); ++t) {
    SCOPED_TRACE(::testing::Message() << "table " << t);
    // Kept because the accepted replay below advances the verifier, and each changed proof has to
    // start from this table's opening state.
    const Transcript before = verifier;
    Result<TableClaims> c = prove_one(s, t, s.transcript, pad);
    ASSERT_TRUE(c.ok()) << c.error().message();
    const TableProverResult& r = c->result;
    const testing::ProofSumcheck sumcheck{r.round_polys, r.final_val, r.skip_poly};
    const testing::ProofPair logup{r.absorbed_logup_evals, r.hidden_logup_claims};
    const testing::ProofPair claims{tower(r.sumcheck_point), tower(c->proved.claimed_values)};
    const testing::TableReplayInput in = replay_input(s, t);
    skipped += in.skip.k > 0;
    testing::TableReplayOutput out;
    ASSERT_EQ(testing::replay_table(verifier, in, sumcheck, logup, claims, &out), "");
    EXPECT_EQ(out.alpha, r.alpha);
    EXPECT_EQ(out.zerocheck_point, r.zerocheck_point);
    // Squeezing from temporary copies compares the two states without advancing either, which the
    // next table still needs.
    EXPECT_EQ(Transcript(verifier).squeeze("x"), Transcript(s.transcript).squeeze("x"));

    // Works on its own copy of the saved transcript, so a refused replay cannot disturb the loop;
    // a non-empty failure text counts as refusal.
    auto refused = [&](const testing::ProofSumcheck& sc, const testing::ProofPair& lg, const testing::ProofPair& cl) {
      Transcript v = before;
      return !testing::replay_table(v, in, sc, lg, cl).empty();
    };
    for (size_t m = 0; m < logup.second.size(); ++m) {
      testing::ProofPair lg = logup;
      lg.second[m] += B256::one();
      EXPECT_TRUE(refused(sumcheck, lg, claims)) << "LogUp claim " << m;
    }
    for (size_t i = 0; i < sumcheck.rounds.size(); ++i) {
      testing::ProofSumcheck sc = sumcheck;
      // One coefficient per round is changed, picked by a generator with a fixed seed, so a
      // failure repeats on the next run.
      sc.rounds[i][g() % sc.rounds[i].size()] += B256::one();
      EXPECT_TRUE(refused(sc, logup, claims)) << "round " << i;
    }
    // Every third value is tried, for example 0, 3 and 6 of eight; an empty list makes no
    // attempts.
    for (size_t i = 0; i < sumcheck.skip_values.size(); i += 3) {
      testing::ProofSumcheck sc = sumcheck;
      sc.skip_values[i] += B256::one();
      EXPECT_TRUE(refused(sc, logup, claims)) << "skip value " << i;
    }
    testing::ProofPair cl = claims;
    cl.first[0] += B256::one();
    EXPECT_TRUE(refused(sumcheck, logup, cl)) << "point";
    // Restored first, so that the missing value is the only difference from the accepted proof.
    cl = claims;
    cl.second.pop_back();
    EXPECT_TRUE(refused(sumcheck, logup, cl)) << "claimed values";
  }
  EXPECT_GT(skipped, 0u);  // 2^9 rows: the skip runs
}

// Without zero knowledge the batch's rounds start from the true sum of the
// claims: the checker's claim, formed from the tables' claimed values alone,
// must be the sum the prover's lanes compute from the committed data.
TEST(ReplayTables, TheBatchStartsFromTheTablesClaims) {
  const test::TestProgram program = test::build_test_program(9, 22);
  TableSetup s;
  test::build_table_setup(s, program, false);
  std::vector<TableClaims> claims;
  for (size_t t = 0; t < s.num_tables(); ++t) {
    Result<TableClaims> c = prove_one(s, t, s.transcript, nullptr);
    ASSERT_TRUE(c.ok()) << c.error().message();
    claims.push_back(std::move(c).value());
  }
  // Chiplets go first and the main table last, the same order as the table indices.
  std::vector<std::span<const TraceColumn>> columns;
  for (const ColumnTrace& c : program.chiplet_traces) columns.push_back(c.columns());
  columns.push_back(program.main_trace.columns());
  Result<std::vector<MaskStream>> trace = build_trace_masks(s.pool, columns, s.mask_seeds);
  ASSERT_TRUE(trace.ok()) << trace.error().message();
  std::vector<std::optional<HelperPlanes>> planes;
  for (const std::optional<HelperColumns>& h : s.helpers) {
    // Tables without a helper still get an empty entry, so that positions in this list remain
    // table indices.
    if (h) planes.push_back(HelperPlanes{h->planes, h->plane_ranges});
    else planes.push_back(std::nullopt);
  }
  Result<std::vector<MaskStream>> helpers = build_eval_mask_streams(s.pool, planes, s.mask_seeds, nullptr);
  ASSERT_TRUE(helpers.ok()) << helpers.error().message();
  // Pointers into the two results above, trace streams before helper streams; both vectors must
  // stay alive and unresized until the batch is proved.
  std::vector<const MaskStream*> streams;
  for (const MaskStream& m : *trace) streams.push_back(&m);
  for (const MaskStream& m : *helpers) streams.push_back(&m);
  std::vector<EvalClaimRecord> records;
  std::vector<std::vector<B256>> values;
  for (const TableClaims& c : claims) {
    records.push_back({c.result.claim_point.block_weights, c.result.claim_point.rest, c.proved.claimed_values});
    values.push_back(c.proved.claimed_values);
  }
  // Taken after all table proofs and before the batch proof, since the replay covers the batch
  // alone.
  Transcript verifier = s.transcript;
  Result<EvalBatchOutput> out = prove_eval_batch(s.pool, records, streams, s.transcript, nullptr, nullptr);
  ASSERT_TRUE(out.ok()) << out.error().message();

  testing::EvalReplayInput in;
  in.rho_count = s.pool.block_challenges;
  // One table with narrow columns is enough to turn mixing on for the whole batch.
  for (const TableFold& tf : s.pool.tables) in.mixing = in.mixing || has_narrow_columns(tf.plan);
  in.rounds = s.pool.params.max_vars;
  // Mask units are left out of the lane count.
  for (const FoldUnit& u : s.pool.params.units) in.lanes += u.kind == UnitKind::Mask ? 0 : 1;
  const FoldPool* pool = &s.pool;
  // A callback, since the claim depends on challenges passed in during the replay; it refers to
  // the local values, which must outlive that call.
  in.initial_claim = [pool, &values](const B256& eta, std::span<const B256> rho, std::span<const B256> rmix) {
    return testing::eval_batch_initial_claim(*pool, values, eta, rho, rmix);
  };
  testing::EvalReplayOutput replayed;
  ASSERT_EQ(testing::replay_eval_batch(verifier, in, {out->round_polys, out->final_value, out->skip_values},
                                       out->master_evals, &replayed),
            "");
  // Makes sure this program really exercises the mixing path.
  EXPECT_TRUE(in.mixing);
  EXPECT_EQ(replayed.challenges, out->challenges);
  EXPECT_EQ(verifier.squeeze("after"), s.transcript.squeeze("after"));
}

INSTANTIATE_TEST_SUITE_P(ZeroKnowledge, ReplayTables, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace morvat
