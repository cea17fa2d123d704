// The table prover over a small program of a main table and two chiplets:
// its transcript replayed by the sumcheck's test verifier, its claims against
// the columns' direct evaluation at the claim point, the composition's sum by
// brute force, a broken witness, the two table copies, the thread count, and
// the failures before and after the first absorb.

#include <gtest/gtest.h>

#include <bit>

#include "bus/lookup_bus_points.h"
#include "bus/rank_clock.h"
#include "commit/mask_seeds.h"
#include "field/tower_basis.h"
#include "prover/prove_and_bind.h"
#include "prover/zerocheck_composition.h"
#include "sumcheck/composition.h"
#include "tests/support/reference_sources.h"
#include "tests/support/sumcheck_verifier.h"
#include "tests/support/table_setup.h"
#include "tests/support/test_pools.h"

namespace morvat {
namespace {

using test::TableSetup;

// Sends the main table and the chiplets to their own entry points with otherwise equal arguments.
// The transcript and the pad advance with the call, so the tables of one proof have to be proved
// in order over the same two objects.
Result<TableClaims> prove_one(TableSetup& s, size_t t, Transcript& transcript, OneTimePad* pad,
                              const std::atomic<uint8_t>* cancel = nullptr) {
  const TableProverInput in = s.input(t);
  const uint8_t zk = s.config.zero_knowledge ? 1 : 0;
  // A copy, because the prover consumes the record while the setup's own is still needed to replay
  // and check the claims.
  std::optional<HelperColumns> helper = s.helpers[t];
  if (t == s.main_index())
    return prove_main_table(in, transcript, zk, s.virtual_sources[t], s.claim_sources[t], std::move(helper), s.bus,
                            ChipletCatalog::builtin(), cancel, pad);
  return prove_chiplet_table(in, transcript, zk, s.virtual_sources[t], s.claim_sources[t], std::move(helper), s.bus,
                             ChipletCatalog::builtin(), cancel, pad);
}

// Every table in table order over one transcript and one pad.
std::vector<TableClaims> prove_all(TableSetup& s, Transcript& transcript, OneTimePad* pad, size_t threads) {
  std::vector<TableClaims> out;
  for (size_t t = 0; t < s.num_tables(); ++t) {
    Result<TableClaims> c = test::on_threads(threads, [&] { return prove_one(s, t, transcript, pad); });
    // ASSERT macros need a void function, so a failure is recorded here and the shorter vector
    // returned; callers compare its size with num_tables() before they index it.
    if (!c) ADD_FAILURE() << "table " << t << ": " << c.error().message();
    if (!c) return out;
    out.push_back(std::move(c).value());
  }
  return out;
}

// The table's composition as the verifier's replay needs it, rebuilt from the
// same inputs, with the mask columns it reads.
struct Rebuilt {
  // mask_sources holds slices into these buffers, so the two are kept together for as long as the
  // composition is evaluated.
  std::vector<WipingVector<B256>> masks;
  std::vector<PolyVariant> mask_sources;
  std::vector<std::vector<B256>> clocks;
  LookupWeights weights;
  ZerocheckComposition composition;
};

std::unique_ptr<Rebuilt> rebuild(const TableSetup& s, size_t t, const TableProverResult& r,
                                 std::span<const B256> claims) {
  // The result lives on the heap because addresses inside it are handed out below, such as that of
  // weights; returning the pointer does not move them.
  auto out = std::make_unique<Rebuilt>();
  const TableProverInput in = s.input(t);
  const TableFold& tf = s.pool.tables[t];
  const uint64_t n = tf.num_vars;
  for (uint64_t k = 0; k < tf.plan.zk; ++k)
    out->masks.push_back(next_mask_column(in.mask_seed->span(), s.pool.params.units[t].field, k, n).value());
  // The slices are taken only after the last column has been added, from the buffers in their
  // final place.
  for (const auto& m : out->masks) out->mask_sources.push_back(PolyVariant::ext_slice(m.data(), m.size()));
  out->clocks = build_clock_columns(in.endpoints, in.rank_clocks, uint64_t{1} << n).value();
  out->weights = lookup_bus_points(in.endpoints, uint64_t{1} << n, s.lookup_points).value();
  // The helper record, the weights, this struct and logup are passed on by address, so they have
  // to stay alive until build_zerocheck_composition returns.
  const LogUpTableData data{&*s.helpers[t], out->clocks, &out->weights};
  const LogUpComposition logup{in.endpoints, r.helper_slots, &data, s.bus.gamma, s.bus.beta};
  CompositionRequest req;
  req.ast = in.ast;
  req.definition = in.definition;
  req.catalogue = &ChipletCatalog::builtin();
  req.virtual_sources = s.virtual_sources[t];
  req.boundary_constraints = in.boundary_constraints;
  req.public_inputs = in.instance->public_inputs;
  req.mask_sources = out->mask_sources;
  req.zero_knowledge = s.config.zero_knowledge ? 1 : 0;
  req.logup = &logup;
  // The claims are the ones in the transcript, hidden under zero knowledge, so
  // initial_masked_claim is the value at which the verifier's chain starts.
  req.logup_claims = claims;
  req.alpha = r.alpha;
  req.zerocheck_point = r.zerocheck_point;
  req.num_vars = n;
  Result<ZerocheckComposition> c = build_zerocheck_composition(req);
  // The function returns a value, so no ASSERT can stop it; the exception ends the test, and
  // GoogleTest reports it as a failure.
  if (!c) throw std::runtime_error(c.error().message());
  out->composition = std::move(c).value();
  return out;
}

// Value and next-row value of row values at the claim point.
std::pair<B256, B256> at_point(const std::vector<B256>& rows, const SkipWeights& point) {
  std::vector<B256> next(rows.size());
  // The next row wraps around: four rows 0, 1, 2, 3 have the next rows 1, 2, 3, 0.
  for (size_t i = 0; i < rows.size(); ++i) next[i] = rows[(i + 1) % rows.size()];
  return {test::reference_skipped_value(rows, point), test::reference_skipped_value(next, point)};
}

// A verifier's replay of one table from the transcript's state before it: the
// LogUp claims, alpha and the zerocheck point, the rounds (first values
// recovered from the running claim, the final claim against the composition at
// every source's directly evaluated value), the helper evaluations and the
// claimed values.
::testing::AssertionResult replay_table(Transcript& v, const TableSetup& s, size_t t, const TableClaims& c) {
  const TableProverResult& r = c.result;
  const bool zk = s.config.zero_knowledge;
  // The count goes in before the claims, and alpha is squeezed after them, so alpha depends on how
  // many claims there are and on their values.
  v.absorb_u64("logup_claim_count", r.hidden_logup_claims.size());
  for (const B256& h : r.hidden_logup_claims) v.absorb_element("logup_claim_sum", h);
  // Without zero knowledge nothing hides the claims, so they can be compared with the helper
  // record directly. With it, the check is left to the round chain.
  if (!zk && r.hidden_logup_claims != s.helpers[t]->claims)
    return ::testing::AssertionFailure() << "unhidden claims differ";
  if (v.squeeze_challenge("alpha") != r.alpha) return ::testing::AssertionFailure() << "alpha";
  const uint64_t n = s.pool.tables[t].num_vars;
  for (uint64_t i = 0; i < n; ++i)
    if (v.squeeze_challenge("r_zerocheck") != r.zerocheck_point.at(i))
      return ::testing::AssertionFailure() << "r_zerocheck " << i;

  // Rebuilding uses alpha and the zerocheck point from the prover's result, which is sound only
  // because both were just compared with the verifier's own draws.
  const std::unique_ptr<Rebuilt> rb = rebuild(s, t, r, r.hidden_logup_claims);
  const SumcheckInput& input = rb->composition.input;
  SumcheckResult sent;
  sent.final_val = r.final_val;
  sent.skip_poly = r.skip_poly;
  sent.round_polys = r.round_polys;
  sent.challenges = r.sumcheck_point;
  const uint64_t rows = uint64_t{1} << n;
  // The final values are not taken from the prover. Each source is evaluated from its full rows at
  // the claim point, so a wrong fold shows up as a mismatch in the final check.
  for (size_t i = 0; i < input.sources.size(); ++i)
    sent.final_values.push_back(test::reference_skipped_value(test::reference_rows(input.sources, i, rows),
                                                              r.claim_point));
  // The skip plan follows from the table's proof shape and not from the result, so a prover that
  // skipped differently would not replay.
  const SkipPlan plan = choose_skip(s.proof_shapes[t]);
  const size_t per_round = Composition{input.terms}.degree() + 1;
  ::testing::AssertionResult rounds = test::verify_skipped_sumcheck(
      v, rb->composition.initial_masked_claim, plan, per_round, sent, input.terms, zk);
  if (!rounds) return rounds;

  // The helper planes' values are read from the round loop's final values.
  if (r.logup_evals.size() != rb->composition.logup_h_sources.size())
    return ::testing::AssertionFailure() << "helper evaluation count";
  // logup_h_sources maps helper plane j to its place in the composition's source list.
  for (size_t j = 0; j < r.logup_evals.size(); ++j)
    if (r.logup_evals[j] != sent.final_values[rb->composition.logup_h_sources[j]])
      return ::testing::AssertionFailure() << "helper evaluation " << j;
  // The absorbed evaluations are the form that is sent. They equal the plain logup_evals in the
  // tower basis only without zero knowledge, so the plain ones are checked above and these go into
  // the transcript.
  v.absorb_u64("logup_h_count", r.absorbed_logup_evals.size());
  for (const B256& h : r.absorbed_logup_evals) v.absorb_element("logup_h_eval", h);
  // This is the table's last absorb. The verifier now stands where the next table begins, so
  // tables have to be replayed in the order they were proved.
  v.absorb_elements_tower("claimed_val", c.proved.claimed_values);
  return ::testing::AssertionSuccess();
}

// Every claim against the direct evaluation of its column at the claim point.
void expect_claims_match(const TableSetup& s, size_t t, const TableClaims& c) {
  const TableProverResult& r = c.result;
  const uint64_t rows = uint64_t{1} << s.pool.tables[t].num_vars;
  const auto& sources = s.claim_sources[t];
  ASSERT_EQ(r.claim_values.size(), sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    const auto [value, next] = at_point(test::reference_rows(sources, i, rows), r.claim_point);
    EXPECT_EQ(r.claim_values[i], value) << "table " << t << " column " << i;
    // A column whose claim slot is not present has no next-row claim, and the prover must leave a
    // zero there instead of the real next value.
    EXPECT_EQ(r.claim_next_values[i], c.claim_slots.at(i).present ? next : B256::zero())
        << "table " << t << " column " << i;
  }
  const std::unique_ptr<Rebuilt> rb = rebuild(s, t, r, r.hidden_logup_claims);
  ASSERT_EQ(r.mask_values.size(), rb->masks.size());
  for (size_t k = 0; k < rb->masks.size(); ++k) {
    // The mask columns come from the rebuild, which derives them from the same seed, and are
    // copied into a plain vector because at_point takes one.
    const std::vector<B256> cells(rb->masks[k].begin(), rb->masks[k].end());
    const auto [value, next] = at_point(cells, r.claim_point);
    EXPECT_EQ(r.mask_values[k], value);
    EXPECT_EQ(r.mask_next_values[k], next);
  }
  const HelperColumns& h = *s.helpers[t];
  ASSERT_EQ(r.logup_evals.size(), h.plane_ranges.size());
  for (size_t j = 0; j < h.plane_ranges.size(); ++j) {
    std::vector<B256> plane;
    // A plane is the half-open range from first to second in one shared array, so a range of 16 to
    // 32 holds 16 rows. The cells are 128 bits wide and are widened before the evaluation.
    for (uint64_t x = h.plane_ranges[j].first; x < h.plane_ranges[j].second; ++x)
      plane.push_back(B256::from_b128(h.planes[x]));
    const auto [value, next] = at_point(plane, r.claim_point);
    EXPECT_EQ(r.logup_evals[j], value) << "table " << t << " plane " << j;
    // The helper planes keep their two values in separate lists: logup_evals has the current
    // row's, logup_column_values the next row's.
    EXPECT_EQ(r.logup_column_values[j], next) << "table " << t << " plane " << j;
  }
  const TableFold& tf = s.pool.tables[t];
  // The 128 bit-plane values are there only if the table has noise columns beyond its plan.zk mask
  // columns; otherwise the list is empty.
  EXPECT_EQ(r.bit_plane_values.size(), tf.plan.noise_columns > tf.plan.zk ? 128u : 0u);
  EXPECT_EQ(r.logup_mask_values.size(), tf.plan.helper_noise_columns);
  // One value for each entry of next_row_slots and one more for each column that has a next-row
  // slot: 5 entries with 2 slots make 7 claimed values.
  EXPECT_EQ(c.proved.claimed_values.size(), tf.plan.next_row_slots.size() + tf.plan.num_next_row_slots);
}

// The parameter switches zero knowledge on or off.
class ProveTable : public ::testing::TestWithParam<bool> {};

// 2^5 rows prove without the skip, 2^10 with it.
TEST_P(ProveTable, ReplaysUnderTheVerifierAndClaimsTheColumns) {
  const bool zk = GetParam();
  for (uint64_t vars : {5u, 10u}) {
  SCOPED_TRACE(::testing::Message() << "2^" << vars << " rows");
  const test::TestProgram program = test::build_test_program(vars, 11);
  TableSetup s;
  test::build_table_setup(s, program, zk);
  // Copied before proving, because prove_all advances the setup's transcript; the replay has to
  // begin from the state before the first table.
  Transcript verifier = s.transcript;
  OneTimePad* pad = s.pad ? &*s.pad : nullptr;
  const std::vector<TableClaims> claims = prove_all(s, s.transcript, pad, 4);
  ASSERT_EQ(claims.size(), s.num_tables());
  uint32_t cursor = 0;
  for (size_t t = 0; t < claims.size(); ++t) {
    SCOPED_TRACE(::testing::Message() << "table " << t);
    EXPECT_TRUE(replay_table(verifier, s, t, claims[t]));
    expect_claims_match(s, t, claims[t]);
    const TableProverResult& r = claims[t].result;
    const ProvedTable& p = claims[t].proved;
    // Tables take consecutive pad entries: the claims, the rounds, the helper
    // evaluations, the claimed values.
    EXPECT_EQ(p.logup_sum_base, cursor);
    // The bases follow each other without gaps. A table that starts at 10 with two claims has its
    // rounds at 12, and the next table starts right after this one's claimed values. Without zero
    // knowledge no pad is used, cursor stays 0 and the bases are zero.
    if (zk) {
      EXPECT_EQ(p.round_wire_base, p.logup_sum_base + r.hidden_logup_claims.size());
      EXPECT_EQ(p.column_base, p.plane_wire_base + r.absorbed_logup_evals.size());
      cursor = p.column_base + p.claimed_values.size();
      EXPECT_FALSE(r.outer_rows.empty());
    } else {
      EXPECT_EQ(p.round_wire_base, 0u);
      EXPECT_EQ(p.plane_wire_base, 0u);
      EXPECT_EQ(p.column_base, 0u);
      EXPECT_TRUE(r.outer_rows.empty());
      for (size_t j = 0; j < r.logup_evals.size(); ++j)
        EXPECT_EQ(r.absorbed_logup_evals[j], poly_to_tower(r.logup_evals[j]));
    }
  }
  if (zk) {
    // The last table's end has to be the pad's own cursor, so no entry was taken outside the
    // ranges recorded above.
    EXPECT_EQ(s.pad->cursor(), cursor);
  }
  EXPECT_EQ(verifier.squeeze("after"), s.transcript.squeeze("after"));
  if (vars == 10) {
    EXPECT_TRUE(choose_skip(s.proof_shapes[s.main_index()]).skips());
  }
  }
}

TEST_P(ProveTable, OneAndManyThreadsAgree) {
  const bool zk = GetParam();
  const test::TestProgram program = test::build_test_program(10, 12);
  // Two setups from one program, since proving advances the transcript and the pad and a second
  // run on the same setup would start from another state.
  TableSetup a, b;
  test::build_table_setup(a, program, zk);
  test::build_table_setup(b, program, zk);
  const std::vector<TableClaims> one = prove_all(a, a.transcript, a.pad ? &*a.pad : nullptr, 1);
  const std::vector<TableClaims> many = prove_all(b, b.transcript, b.pad ? &*b.pad : nullptr, 8);
  ASSERT_EQ(one.size(), many.size());
  for (size_t t = 0; t < one.size(); ++t) {
    EXPECT_EQ(one[t].proved.claimed_values, many[t].proved.claimed_values);
    EXPECT_EQ(one[t].result.round_polys, many[t].result.round_polys);
    EXPECT_EQ(one[t].result.outer_rows, many[t].result.outer_rows);
  }
  EXPECT_EQ(a.transcript.squeeze("after"), b.transcript.squeeze("after"));
}

INSTANTIATE_TEST_SUITE_P(ZeroKnowledge, ProveTable, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// Summed over all rows, the composition is the sum of alpha^(e + 2m + 1)
// claim_m; one changed cell breaks it, and the verifier rejects the rounds.
TEST(ProveTableWitness, TheCompositionSumsToTheClaimsAndABrokenCellIsRejected) {
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "broken" : "valid");
    test::TestProgram program = test::build_test_program(4, 21);
    // The cell is changed before the setup is built, so the columns and helper records both come
    // from the broken trace and the prover sees a consistent but false witness.
    if (broken) test::break_main_witness(program, 6);
    TableSetup s;
    test::build_table_setup(s, program, false);
    Transcript verifier = s.transcript;
    const std::vector<TableClaims> claims = prove_all(s, s.transcript, nullptr, 2);
    ASSERT_EQ(claims.size(), s.num_tables());
    for (size_t t = 0; t < claims.size(); ++t) {
      const std::unique_ptr<Rebuilt> rb = rebuild(s, t, claims[t].result, claims[t].result.hidden_logup_claims);
      // The broken cell belongs to the main table, so the chiplets' sums and replays must still
      // hold in the broken run.
      const bool bad = broken && t == s.main_index();
      const B256 sum = test::reference_sum(rb->composition.input);
      if (bad) {
        EXPECT_NE(sum, rb->composition.initial_masked_claim);
      } else {
        EXPECT_EQ(sum, rb->composition.initial_masked_claim) << "table " << t;
      }
      // A replay that rejects stops partway and leaves the shared verifier behind the prover, so
      // the chiplets' replays can succeed only because they come before the main table.
      EXPECT_EQ(static_cast<bool>(replay_table(verifier, s, t, claims[t])), !bad) << "table " << t;
    }
  }
}

// The same table given as a chiplet and as a main table: identical transcripts
// and results.
TEST(ProveTableCopies, ChipletAndMainCopiesAgree) {
  const test::TestProgram program = test::build_test_program(4, 5);
  TableSetup s;
  test::build_table_setup(s, program, true);
  const size_t t = 1;  // chiplet B
  const ChipletDef& def = program.program.chiplet_defs[t];
  // Takes over just the parts of the chiplet definition that describe columns and constraints, so
  // the two runs differ in the kind of definition and in nothing else.
  Program as_main;
  as_main.num_columns = def.num_columns;
  as_main.column_layout = def.column_layout;
  as_main.virtual_column_layout = def.virtual_column_layout;
  as_main.constraint_ast = def.constraint_ast;
  TableProverInput in = s.input(t);
  // Both runs start from copies of one pad and one transcript; with different masks the rounds
  // could not be compared value by value.
  const OneTimePad pad0 = *s.pad;
  Transcript t1 = s.transcript, t2 = s.transcript;
  OneTimePad p1 = pad0, p2 = pad0;
  Result<TableProverResult> a = prove_table(in, t1, 1, s.virtual_sources[t], s.claim_sources[t], s.helpers[t], s.bus,
                                            ChipletCatalog::builtin(), nullptr, &p1);
  // The input holds only the address, so as_main has to outlive the second call.
  in.definition = &as_main;
  Result<TableProverResult> b = prove_table(in, t2, 1, s.virtual_sources[t], s.claim_sources[t], s.helpers[t], s.bus,
                                            ChipletCatalog::builtin(), nullptr, &p2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(t1.squeeze("after"), t2.squeeze("after"));
  EXPECT_EQ(a->round_polys, b->round_polys);
  EXPECT_EQ(a->claim_values, b->claim_values);
  EXPECT_EQ(a->outer_rows, b->outer_rows);
  EXPECT_EQ(p1.cursor(), p2.cursor());
}

// A main table without buses: no LogUp record, "logup_claim_count" 0, a zero
// initial claim, no helper evaluations; with and without zero knowledge.
TEST(ProveTableNoBuses, ClaimsNothingOfLogUp) {
  const uint64_t n = 4, rows = uint64_t{1} << n;
  const std::vector<ColumnType> types = {ColumnType::B128, ColumnType::Bit};
  // The B128 column takes 16 bytes a row, 256 for the 16 rows, and the bit column one byte a row.
  std::vector<std::vector<uint8_t>> cells = {std::vector<uint8_t>(rows * 16, 0x3c), std::vector<uint8_t>(rows, 1)};
  for (bool zk : {false, true}) {
    SCOPED_TRACE(zk ? "zk" : "plain");
    Program p;
    p.name = "no_buses";
    p.column_layout = types;
    p.virtual_column_layout = types;
    p.num_columns = types.size();
    ConstraintAst& a = p.constraint_ast;
    const uint32_t b = a.intern_cell(1, false);
    // The constraint b * b + b is zero for 0 and for 1, as 1 + 1 = 0 in a binary field, so the
    // column of ones satisfies it.
    a.add_root(a.push(AstNode::add(a.push(AstNode::mul(b, b)), b)), "bit");
    test::TestProgram tp{std::move(p), {}, test::owned_trace(n, types, cells), {}, n};
    TableSetup s;
    test::build_table_setup(s, tp, zk);
    ASSERT_FALSE(s.helpers[0].has_value());
    Transcript verifier = s.transcript;
    // With no chiplets the main table is table 0.
    Result<TableClaims> c = prove_one(s, 0, s.transcript, s.pad ? &*s.pad : nullptr);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_TRUE(c->result.hidden_logup_claims.empty());
    EXPECT_TRUE(c->result.absorbed_logup_evals.empty());
    EXPECT_TRUE(c->result.logup_column_values.empty());
    // The count is absorbed even when it is zero; leaving it out would change alpha and everything
    // drawn after it.
    verifier.absorb_u64("logup_claim_count", 0);
    const B256 alpha = verifier.squeeze_challenge("alpha");
    EXPECT_EQ(alpha, c->result.alpha);
    // The values are not needed here, but the draws have to be made to bring the verifier to the
    // state in which the rounds begin.
    for (uint64_t i = 0; i < n; ++i) verifier.squeeze("r_zerocheck");
    // A sent round lacks the value at 0, hence the + 1. The check for an empty list guards the
    // index, because the round count is asserted only further down.
    const size_t per_round = c->result.round_polys.empty() ? 0 : c->result.round_polys[0].size() + 1;
    // Without LogUp the composition sums to zero: every round's values at 0
    // and 1 are recovered from a zero claim.
    B256 claim = B256::zero();
    ASSERT_EQ(c->result.round_polys.size(), n);
    for (size_t i = 0; i < n; ++i) {
      std::vector<B256> full(per_round);
      for (size_t j = 1; j < per_round; ++j) full[j] = tower_to_poly(c->result.round_polys[i][j - 1]);
      // The values at 0 and 1 sum to the claim, so for the zero claim of the first round both are
      // equal.
      full[0] = claim + full[1];
      std::vector<B256> tower(per_round);
      for (size_t j = 0; j < per_round; ++j) tower[j] = poly_to_tower(full[j]);
      verifier.absorb_elements("round_poly", tower);
      const B256 r = verifier.squeeze_challenge("challenge_r");
      ASSERT_EQ(r, c->result.sumcheck_point[i]);
      claim = test::lagrange_at(full, r);
    }
    verifier.absorb_element("final_val", c->result.final_val);
    // With a pad the chain is the masked one, from the same zero claim.
    EXPECT_EQ(poly_to_tower(claim), c->result.final_val);
    verifier.absorb_u64("logup_h_count", 0);
    verifier.absorb_elements_tower("claimed_val", c->proved.claimed_values);
    EXPECT_EQ(verifier.squeeze("after"), s.transcript.squeeze("after"));
  }
}

TEST(ProveTableErrors, FailuresAndWhatTheTranscriptHoldsThen) {
  const test::TestProgram program = test::build_test_program(4, 9);
  TableSetup s;
  test::build_table_setup(s, program, true);
  const size_t t = 0;
  // Kept unchanged as the common starting state; each case proves on a copy and compares with
  // another copy.
  const Transcript start = s.transcript;
  // Takes the input and the helper by value, so a case can edit or drop them without touching the
  // setup that the later cases reuse. The claim sources, the bus and zero knowledge stay fixed.
  auto run = [&](TableProverInput in, Transcript& tr, std::span<const PolyVariant> virt,
                 std::optional<HelperColumns> helper, OneTimePad* pad, const std::atomic<uint8_t>* cancel) {
    return prove_table(in, tr, 1, virt, s.claim_sources[t], std::move(helper), s.bus, ChipletCatalog::builtin(),
                       cancel, pad);
  };
  {  // The cancel flag: nothing absorbed.
    std::atomic<uint8_t> cancel{1};
    Transcript tr = start;
    OneTimePad pad = *s.pad;
    Result<TableProverResult> r = run(s.input(t), tr, s.virtual_sources[t], s.helpers[t], &pad, &cancel);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancellation());
    Transcript untouched = start;
    EXPECT_EQ(tr.squeeze("x"), untouched.squeeze("x"));
  }
  {  // Endpoints without a record, and a record without endpoints: "lp06" before any absorb.
    // The two passes are the two ways in which endpoints and helper record can disagree: endpoints
    // with no record, then a record with the endpoints cleared.
    for (bool drop_record : {true, false}) {
      Transcript tr = start;
      OneTimePad pad = *s.pad;
      TableProverInput in = s.input(t);
      if (!drop_record) in.endpoints = {};
      Result<TableProverResult> r =
          run(in, tr, s.virtual_sources[t], drop_record ? std::nullopt : s.helpers[t], &pad, nullptr);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Invariant violation: lp06");
      Transcript untouched = start;
      EXPECT_EQ(tr.squeeze("x"), untouched.squeeze("x"));
      // The failure comes before the claims are hidden, so the pad is untouched as well as the
      // transcript.
      EXPECT_EQ(pad.cursor(), 0u);
    }
  }
  {  // One virtual source short: after alpha and the zerocheck point.
    Transcript tr = start;
    OneTimePad pad = *s.pad;
    const std::vector<PolyVariant> shorter(s.virtual_sources[t].begin(), s.virtual_sources[t].end() - 1);
    Result<TableProverResult> r = run(s.input(t), tr, shorter, s.helpers[t], &pad, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Protocol error (air): virtual trace width mismatch");
    // Builds the expected state by hand: the hidden claims, alpha and one draw for each variable,
    // and nothing more, so the width error must come before the first round's absorb.
    Transcript expect = start;
    OneTimePad pad2 = *s.pad;
    // pad2 starts with the same entries as the prover's pad, so the claims are hidden in the same
    // way and the absorbed values match.
    const std::vector<B256> hidden = mask_claims_with_pad(s.helpers[t]->claims, &pad2).value();
    expect.absorb_u64("logup_claim_count", hidden.size());
    for (const B256& h : hidden) expect.absorb_element("logup_claim_sum", h);
    expect.squeeze("alpha");
    for (uint64_t i = 0; i < s.pool.tables[t].num_vars; ++i) expect.squeeze("r_zerocheck");
    EXPECT_EQ(tr.squeeze("x"), expect.squeeze("x"));
  }
  {  // A pad whose last entry the round loop takes: the first helper evaluation
     // finds it exhausted, after the rounds' final_val.
    Transcript full_tr = start;
    OneTimePad full = *s.pad;
    Result<TableProverResult> ok = run(s.input(t), full_tr, s.virtual_sources[t], s.helpers[t], &full, nullptr);
    ASSERT_TRUE(ok) << ok.error().message();
    // A full run measures how many entries are used up to the helper evaluations, which gives the
    // exact length for the short pad.
    const uint32_t before = ok->pad_cursor_before_logup_evals;
    // Without at least one helper evaluation nothing would ask for the missing entry at that
    // point.
    ASSERT_FALSE(ok->absorbed_logup_evals.empty());
    std::array<uint8_t, 32> key{};
    key[0] = 0x5a;  // the setup's pad key: the same entries
    OneTimePad pad = OneTimePad::expand(key, before);
    Transcript tr = start;
    Result<TableProverResult> r = run(s.input(t), tr, s.virtual_sources[t], s.helpers[t], &pad, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Protocol error (outer): one-time pad exhausted");
    // The cursor at before shows that the claims and rounds used the whole pad and that the
    // failing evaluation took nothing.
    EXPECT_EQ(pad.cursor(), before);
  }
  {  // A pad that runs out while hiding the LogUp claims, and later.
    // The four lengths must give the same error, whichever step asks for the first entry that is
    // not there.
    for (uint64_t entries : {0u, 1u, 2u, 8u}) {
      Transcript tr = start;
      std::array<uint8_t, 32> key{};
      OneTimePad pad = OneTimePad::expand(key, entries);
      Result<TableProverResult> r = run(s.input(t), tr, s.virtual_sources[t], s.helpers[t], &pad, nullptr);
      ASSERT_FALSE(r) << entries;
      EXPECT_EQ(r.error().message(), "Protocol error (outer): one-time pad exhausted") << entries;
    }
  }
}

}  // namespace
}  // namespace morvat
