// The replay checker's phases on proofs of single phases: a table's round
// chain from prove_sumcheck (plain, masked, skipped), the fold from
// prove_fold, the outer proof from prove_outer. Each honest proof is
// accepted with the transcript left where the prover's is, and every
// single-byte change of what the phase sends is refused.

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "commit/fold_prover.h"
#include "commit/group_commit.h"
#include "commit/outer/prove_outer.h"
#include "commit/outer/table_affine_rows.h"
#include "field/additive_ntt.h"
#include "field/tower_basis.h"
#include "skip/skip_weights.h"
#include "sumcheck/composition.h"
#include "table/prove_sumcheck.h"
#include "tests/commit/fold_instance.h"
#include "tests/commit/outer/honest_statement.h"
#include "tests/skip/skip_tables.h"
#include "tests/support/random_sources.h"
#include "tests/support/replay_checker_phases.h"
#include "tests/support/sumcheck_verifier.h"

namespace morvat {
namespace {

using testing::ProofOpening;
using testing::ProofSumcheck;

Transcript fresh() {
  static const uint8_t label[] = {'r', 'e', 'p', 'l', 'a', 'y'};
  return Transcript::create(label);
}

// Flips one bit of byte `byte` of the element.
B256 flipped(const B256& v, size_t byte) {
  // The bit position follows from the byte position, so 45 flips bit 5 of byte 13. Random callers
  // reach all 32 bytes this way, but one fixed bit in each.
  std::array<uint8_t, 32> b = v.bytes();
  b[byte % 32] ^= uint8_t{1} << (byte % 8);
  return *B256::from_bytes(b);
}

ProofSumcheck view_of(const SumcheckResult& r) { return {r.round_polys, r.final_val, r.skip_poly}; }

// ---- round chains --------------------------------------------------------

SumcheckInput random_input(test::SourceArena& arena, uint64_t n, bool zerocheck, unsigned max_degree) {
  SumcheckInput in;
  in.num_vars = n;
  in.sources = arena.every_kind(n);
  if (zerocheck) in.eq_source = 2;
  // eq_source goes into the random terms, so it has to be set before this call. The correction
  // comes last because it works on an input whose sources and terms are complete.
  in.terms = test::random_terms(arena, in.sources.size(), 6, 1, max_degree, in.eq_source, 3);
  if (zerocheck) test::add_vanishing_correction(in, arena);
  return in;
}

// Every value of every round, the skip values and the final value changed in
// turn: the chain no longer ends at the final value.
void expect_changes_refused(const testing::RoundChainInput& in, const ProofSumcheck& honest) {
  std::mt19937_64 g(9);
  // True when the replay returns a message. Each try gets a fresh transcript, as the changed data
  // alters the challenges from that point on.
  auto refused = [&](const ProofSumcheck& p) {
    Transcript t = fresh();
    return !testing::replay_round_chain(t, in, p).empty();
  };
  for (size_t i = 0; i < honest.rounds.size(); ++i)
    for (size_t j = 0; j < honest.rounds[i].size(); ++j) {
      // A new copy for each change keeps the changes from adding up, so a refusal is down to this
      // one value.
      ProofSumcheck p = honest;
      p.rounds[i][j] = flipped(p.rounds[i][j], g());
      EXPECT_TRUE(refused(p)) << "round " << i << " value " << j;
    }
  for (size_t j = 0; j < honest.skip_values.size(); ++j) {
    ProofSumcheck p = honest;
    p.skip_values[j] = flipped(p.skip_values[j], g());
    EXPECT_TRUE(refused(p)) << "skip value " << j;
  }
  ProofSumcheck p = honest;
  p.final_value = flipped(p.final_value, g());
  EXPECT_TRUE(refused(p)) << "final value";
  // Here the proof is honest and the statement is not: the chain starts from a sum that is off by
  // one, and no round may absorb the difference.
  testing::RoundChainInput other = in;
  other.initial_claim += B256::one();
  Transcript t = fresh();
  EXPECT_FALSE(testing::replay_round_chain(t, other, honest).empty()) << "another initial claim";
}

TEST(ReplayRoundChain, AcceptsPlainAndMaskedSumchecksAndRefusesEveryChange) {
  struct Case {
    uint64_t n;
    unsigned degree;
    bool zerocheck, masked;
  };
  // With n = 0 there are no rounds, so the chain has to carry the initial claim straight to the
  // final value. The last case has the highest degree, 8, and so the longest rounds.
  for (const Case c : {Case{0, 2, true, false}, Case{1, 2, true, true}, Case{6, 4, true, false},
                       Case{6, 4, true, true}, Case{5, 3, false, false}, Case{7, 8, false, true}}) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " degree " << c.degree << " masked " << c.masked);
    // The seed depends on size and masking, so the pair with n = 6 gets 542 and 543 and does not
    // share random data.
    test::SourceArena arena(500 + c.n * 7 + c.masked);
    const SumcheckInput in = random_input(arena, c.n, c.zerocheck, c.degree);
    // Without a pad the chain must start from the true sum over the table. With one, a random
    // element serves as the initial claim, so that the masked path is not tested on a value that
    // happens to equal the sum.
    const B256 initial = c.masked ? arena.element() : test::reference_sum(in);
    std::array<uint8_t, 32> key{3};
    // Sixteen pad elements for each round and sixteen spare, so n = 7 gets 128. The pad is
    // expanded in all cases but handed over only when the case is masked.
    OneTimePad pad = OneTimePad::expand(key, 16 * (c.n + 1));
    Transcript prover = fresh();
    Result<SumcheckResult> res = prove_sumcheck(in, prover, {}, nullptr, c.masked ? &pad : nullptr, initial, {});
    ASSERT_TRUE(res.ok()) << res.error().message();
    // The empty middle member means no skip, so the chain has one round for each of the n
    // variables.
    const testing::RoundChainInput chain{initial, {}, c.n};
    Transcript verifier = fresh();
    testing::RoundChainOutput out;
    ASSERT_EQ(testing::replay_round_chain(verifier, chain, view_of(*res), &out), "");
    EXPECT_EQ(out.challenges, res->challenges);
    // Equal challenges after the proof show that the final value too was absorbed alike; the
    // comparison above ends with the last round's challenge.
    EXPECT_EQ(prover.squeeze("after"), verifier.squeeze("after"));
    expect_changes_refused(chain, view_of(*res));
  }
}

TEST(ReplayRoundChain, AcceptsSkippedZerochecks) {
  for (bool masked : {false, true})
    for (const SkipPlan plan : {SkipPlan{4, 4, SkipLane::B8}, SkipPlan{5, 4, SkipLane::B16}}) {
      SCOPED_TRACE(::testing::Message() << "k=" << plan.k << " masked " << masked);
      const std::unique_ptr<testing::Table> t = testing::satisfying_table(10, 70 + plan.k + masked);
      // The correction changes the input, so it has to come before the reference sum is taken from
      // it and before the prover runs.
      test::add_vanishing_correction(t->input, t->arena);
      const B256 initial = masked ? t->arena.element() : test::reference_sum(t->input);
      std::array<uint8_t, 32> key{4};
      // Room for d << k elements for the skip message and 16 for each of the table's 10 variables:
      // d = 4 and k = 4 give 64 + 160 = 224.
      OneTimePad pad = OneTimePad::expand(key, (plan.d << plan.k) + 16 * 10);
      Transcript prover = fresh();
      Result<SumcheckResult> res =
          prove_sumcheck(t->input, prover, {}, nullptr, masked ? &pad : nullptr, initial, plan);
      ASSERT_TRUE(res.ok()) << res.error().message();
      // The skip takes k of the ten variables in one step, so only 10 - k ordinary rounds follow:
      // six when k is 4.
      const testing::RoundChainInput chain{initial, plan, 10 - plan.k};
      Transcript verifier = fresh();
      testing::RoundChainOutput out;
      ASSERT_EQ(testing::replay_round_chain(verifier, chain, view_of(*res), &out), "");
      EXPECT_EQ(out.challenges, res->challenges);
      EXPECT_EQ(prover.squeeze("after"), verifier.squeeze("after"));
      expect_changes_refused(chain, view_of(*res));
    }
}

// ---- the fold --------------------------------------------------------------

ProofConfig fold_config(uint64_t b, uint64_t es, uint32_t a, uint64_t q, bool zk = false) {
  // The arguments arrive in the order of these assignments, all as bare numbers in the case table:
  // fold_config(1, 0, 2, 9) means arity log 1, no early-stop variables, log inverse rate 2 (rate
  // 1/4) and nine queries.
  ProofConfig c;
  c.fold_arity_log = b;
  c.early_stop_vars = es;
  c.log_inv_rate = a;
  c.num_queries = q;
  c.zero_knowledge = zk;
  c.outer_queries = 1;
  return c;
}

FoldPool pool_of(std::vector<std::pair<uint64_t, uint64_t>> tables, ColumnType type, const ProofConfig& c) {
  std::vector<FoldTableInput> in;
  // Each pair is the number of row variables and then the number of columns, so {10, 6} is a table
  // of 2^10 rows with six columns. All columns share one type and none is read at the next row.
  for (auto [nv, cols] : tables) {
    const std::vector<ColumnType> layout(cols, type);
    const std::vector<uint8_t> marks(cols, 0);
    Result<RingSwitchPlan> plan = RingSwitchPlan::create(layout, std::nullopt, c.zero_knowledge, 0, marks);
    EXPECT_TRUE(plan.ok());
    in.push_back({std::move(plan).value(), nv});
  }
  Result<FoldPool> pool = FoldPool::layout(std::move(in), c);
  EXPECT_TRUE(pool.ok()) << (pool.ok() ? "" : pool.error().message());
  return std::move(pool).value();
}

// An honest fold: random units, their trees, a random point, the units'
// partial claims from their lanes (what the evaluation batch hands over) and
// the units' values at the point (what a verifier holds).
struct FoldCase {
  FoldPool pool;
  testing::FoldUnits units;
  // input.group_trees points into this vector. Moving a FoldCase keeps the elements where they are
  // and the pointers valid; a copy would still point into the original.
  std::vector<MerkleTree> trees;
  FoldInput input;
  std::vector<B256> unit_values;
  std::vector<testing::Root> roots;
};

FoldCase make_fold(FoldPool pool, uint64_t seed) {
  FoldCase fc{std::move(pool), {}, {}, {}, {}, {}};
  // Taken after the pool has moved into fc, so the reference stays good for the rest of the
  // function.
  const FoldParams& p = fc.pool.params;
  fc.units = testing::make_fold_units(p, seed);
  for (const FoldGroup& g : p.groups) {
    if (g.skip != 0) continue;
    Result<MerkleTree> t = commit_polynomials(fc.pool, g, fc.units.group_streams(g), nullptr);
    EXPECT_TRUE(t.ok());
    fc.roots.push_back(t->root());
    fc.trees.push_back(std::move(t).value());
  }
  // The point gets its own generator with a different seed, so it does not repeat the numbers
  // drawn from the seed used for the units.
  std::mt19937_64 gen(seed + 1);
  const uint64_t n = p.max_vars, b = p.fold_arity_log;
  for (uint64_t i = 0; i < n; ++i) fc.input.point.push_back({{gen(), gen()}, {gen(), gen()}});
  // Weights for the coordinates from b on, the part of the point outside the first fold. Each unit
  // below uses this same table, whatever its size.
  const std::vector<B256> eq_rest = testing::eq_table(std::span<const B256>(fc.input.point).subspan(b));
  fc.input.streams = fc.units.stream_ptrs();
  for (size_t i = 0; i < p.units.size(); ++i) {
    // d is how many variables the unit is short of the largest. It may not exceed b, or the
    // unsigned subtraction would wrap. With b = 2, a full unit has four claims and a unit one
    // variable short has two.
    const uint64_t d = n - p.units[i].vars, free_log = b - d;
    std::vector<B256> claims(uint64_t{1} << free_log);
    const auto& lanes = fc.units.lanes[i];
    for (uint64_t x = 0; x < eq_rest.size(); ++x)
      for (uint64_t j = 0; j < claims.size(); ++j) {
        // Each claim is a partial evaluation: claims[j] sums eq_rest[x] times cell j + (x <<
        // free_log) over all x. The cell is a 128-bit value, so multiplying both halves of the
        // weight by it gives the product.
        const B256& e = eq_rest[x];
        const B128& l = lanes[j + (x << free_log)];
        claims[j] += B256{e.c0 * l, e.c1 * l};
      }
    // Finishes the evaluation over the unit's free coordinates, d up to b. The d coordinates
    // before them play no part in a shorter unit's value.
    const std::vector<B256> eq_free = testing::eq_table(std::span<const B256>(fc.input.point).subspan(d, free_log));
    B256 value{};
    for (uint64_t j = 0; j < claims.size(); ++j) value += claims[j] * eq_free[j];
    fc.unit_values.push_back(value);
    // The claims are moved only after the value has been computed from them.
    fc.input.unit_claims.push_back(std::move(claims));
  }
  // The trees vector no longer grows from here on, so pointers to its elements stay valid.
  for (const MerkleTree& t : fc.trees) fc.input.group_trees.push_back(&t);
  return fc;
}

testing::FoldView fold_view(const FoldProof& f, const std::vector<ProofOpening>& openings) {
  return {f.round_values, f.layer_roots, f.final_layer, openings};
}

// Renames the library's opening into the checker's own type, field by field: values become opened,
// siblings path_a and cap path_b. The tests change these copies and leave the proof alone.
std::vector<ProofOpening> openings_of(const FoldProof& f) {
  std::vector<ProofOpening> out;
  for (const MerkleOpening& o : f.openings) out.push_back({o.values, o.siblings, o.cap});
  return out;
}

TEST(ReplayFold, AcceptsHonestFoldsAndRefusesEveryChangedByte) {
  struct Case {
    std::vector<std::pair<uint64_t, uint64_t>> tables;
    ColumnType type;
    ProofConfig c;
  };
  const std::vector<Case> cases = {
      {{{10, 6}}, ColumnType::B32, fold_config(2, 3, 1, 20)},                   // five rounds, four layers
      {{{6, 3}, {8, 1}}, ColumnType::B32, fold_config(1, 0, 2, 9)},             // arity 1, rate 1/4
      {{{9, 2}}, ColumnType::B32, fold_config(3, 7, 1, 7)},                     // one fold round: no layer
      {{{12, 3}, {9, 2}}, ColumnType::B32, fold_config(2, 3, 1, 12, true)},     // masks join late
      {{{8, 2}, {7, 1}}, ColumnType::B64, fold_config(2, 1, 1, 10)},            // 64-bit lanes
      {{{7, 2}, {9, 1}}, ColumnType::B128, fold_config(3, 2, 1, 6)},            // 128-bit lanes
  };
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    SCOPED_TRACE(ci);
    FoldCase fc = make_fold(pool_of(cases[ci].tables, cases[ci].type, cases[ci].c), 40 + ci);
    Transcript prover = fresh();
    Result<FoldProof> proof = prove_fold(fc.pool, fc.input, prover, nullptr);
    ASSERT_TRUE(proof.ok()) << proof.error().message();
    // Everything the checker knows apart from the proof: the parameters, the point, the units'
    // values and the committed roots. The prover's partial claims are not among them.
    const testing::FoldReplayInput in{&fc.pool.params, fc.input.point, fc.unit_values, fc.roots};
    const std::vector<ProofOpening> openings = openings_of(*proof);
    Transcript verifier = fresh();
    testing::FoldReplayOutput out;
    ASSERT_EQ(testing::replay_fold(verifier, in, fold_view(*proof, openings), &out), "");
    EXPECT_EQ(prover.squeeze("after"), verifier.squeeze("after"));
    // A replay that left out a group could still return no message, so the number of openings it
    // checked is compared as well.
    EXPECT_EQ(out.openings, fc.pool.params.groups.size());

    auto refused = [&](const FoldProof& f, const std::vector<ProofOpening>& o) {
      Transcript t = fresh();
      return !testing::replay_fold(t, in, fold_view(f, o), nullptr).empty();
    };
    std::mt19937_64 g(ci);
    for (size_t i = 0; i < proof->round_values.size(); ++i) {
      FoldProof f = *proof;
      f.round_values[i] = flipped(f.round_values[i], g());
      EXPECT_TRUE(refused(f, openings)) << "round value " << i;
    }
    // Samples every seventh byte to keep the run short. A 32-byte root is still hit at least four
    // times, wherever it starts.
    for (size_t i = 0; i < proof->layer_roots.size(); i += 7) {
      FoldProof f = *proof;
      f.layer_roots[i] ^= 0x10;
      EXPECT_TRUE(refused(f, openings)) << "layer root byte " << i;
    }
    for (size_t i = 0; i < proof->final_layer.size(); ++i) {
      FoldProof f = *proof;
      f.final_layer[i] = flipped(f.final_layer[i], g());
      EXPECT_TRUE(refused(f, openings)) << "final layer " << i;
    }
    for (size_t gi = 0; gi < openings.size(); ++gi) {
      for (int part = 0; part < 3; ++part) {
        std::vector<ProofOpening> o = openings;
        std::vector<uint8_t>& bytes = part == 0 ? o[gi].opened : part == 1 ? o[gi].path_a : o[gi].path_b;
        // Some openings have an empty path. Skipping it avoids taking a random number modulo zero
        // below.
        if (bytes.empty()) continue;
        for (size_t k = 0; k < 6; ++k) {
          std::vector<ProofOpening> oo = o;
          // The list has to be picked again from oo, since bytes refers to o and a change there
          // would stay in place for the later tries.
          std::vector<uint8_t>& bb = part == 0 ? oo[gi].opened : part == 1 ? oo[gi].path_a : oo[gi].path_b;
          bb[g() % bb.size()] ^= 0x04;
          EXPECT_TRUE(refused(*proof, oo)) << "opening " << gi << " part " << part;
        }
      }
    }
    // Another point or unit value makes the batched claim another.
    std::vector<B256> values = fc.unit_values;
    // Changes what the verifier holds, not the proof: one wrong unit value out of the whole list
    // must already break the batched claim.
    values.back() += B256::one();
    Transcript t = fresh();
    EXPECT_FALSE(testing::replay_fold(t, {&fc.pool.params, fc.input.point, values, fc.roots},
                                      fold_view(*proof, openings))
                     .empty());
  }
}

// The fold of a codeword pair is the codeword of the folded message: checked
// against the library's additive NTT on random messages.
TEST(ReplayFold, PairFoldMatchesTheFoldedMessagesCodeword) {
  std::mt19937_64 g(77);
  // Messages of 2, 8 and 64 elements. The smallest folds down to a single element, whose codeword
  // is constant.
  for (uint64_t t : {1, 3, 6}) {
    const uint64_t rate = 2;
    std::vector<B256> msg(uint64_t{1} << t);
    for (B256& m : msg) m = {{g(), g()}, {g(), g()}};
    const B256 r{{g(), g()}, {g(), g()}};
    std::vector<B256> folded(msg.size() / 2);
    // Linear in r between the two halves of a pair: r = 0 gives the even entry and r = 1 the odd
    // one, because equal terms cancel in characteristic two.
    for (size_t k = 0; k < folded.size(); ++k) folded[k] = msg[2 * k] + r * (msg[2 * k] + msg[2 * k + 1]);
    // Walks the whole codeword, four times the message at this rate, in pairs: positions p and p +
    // 1 fold to position p / 2. For t = 1 that is eight positions and four pairs.
    for (uint64_t p = 0; p < (msg.size() << rate); p += 2) {
      const B256 c0 = testing::novel_basis_value(msg, testing::cantor_point(p));
      const B256 c1 = testing::novel_basis_value(msg, testing::cantor_point(p + 1));
      EXPECT_EQ(testing::fold_pair(c0, c1, p / 2, r), testing::novel_basis_value(folded, testing::cantor_point(p / 2)))
          << "t=" << t << " p=" << p;
    }
    // The point-by-point evaluation is the transform's.
    auto ntt = AdditiveNtt::create(static_cast<uint32_t>(t));
    ASSERT_TRUE(ntt.ok());
    // The transform overwrites its input, so it runs on a copy and msg stays available for the
    // comparison. It yields the first 2^t positions only.
    std::vector<B256> coset = msg;
    ASSERT_TRUE(ntt->forward(coset, B256::zero()).ok());
    for (size_t i = 0; i < coset.size(); ++i) EXPECT_EQ(coset[i], testing::novel_basis_value(msg, testing::cantor_point(i)));
  }
}

// ---- the outer proof -------------------------------------------------------

constexpr std::string_view kOuterLabel = "outer-test";

TEST(ReplayOuter, AcceptsHonestOuterProofsAndRefusesChanges) {
  for (bool chain : {true, false}) {
    SCOPED_TRACE(chain);
    const test::HonestStatement h = test::honest::build(41, true, chain);
    ProofConfig config;
    config.zero_knowledge = true;
    config.outer_queries = 6;
    // The sizes build on each other: the parameters come from the statement's scalar and product
    // counts, the geometry from the parameters, and the code in the layout from both lengths in
    // the parameters.
    const OuterCodeParams params = std::move(outer_code_params(config, h.scalar_count, h.product_count)).value();
    const OuterGeometry geometry = std::move(outer_block_geometry(params, h.scalar_count, h.product_count)).value();
    OuterLayout layout{params, geometry, std::move(LigeroCode::create(params.message_len, params.codeword_len)).value(),
                       h.scalar_count, h.product_count};
    SecretKey filler(std::array<uint8_t, 32>{3});
    // The pad rows are committed before the transcript exists, so the checker receives their root
    // as an input. The auxiliary root is part of the proof instead.
    RowCommitment pad = std::move(commit_rows(layout.code, *build_pad_rows(layout, h.pad.entries(), filler))).value();
    const std::span<const uint8_t> label{reinterpret_cast<const uint8_t*>(kOuterLabel.data()), kOuterLabel.size()};
    // The auxiliary commitment and the proof run on this one transcript, in that order, and the
    // replay has to follow the same sequence from the same label.
    Transcript prover = Transcript::create(label);
    RowCommitment aux =
        std::move(commit_aux_rows(layout, prover, std::array<uint8_t, 32>{5}, h.wires, nullptr)).value();
    Result<OuterProof> proof = prove_outer(layout, prover, h.tables, h.statement, pad, aux, nullptr);
    ASSERT_TRUE(proof.ok()) << proof.error().message();

    testing::ProofOuter view{{proof->aux_root.begin(), proof->aux_root.end()},
                             proof->w_coeffs,
                             proof->q_coeffs,
                             proof->p0_coeffs,
                             {proof->pad_opening.indices, proof->pad_opening.values, proof->pad_opening.siblings,
                              proof->pad_opening.cap},
                             {proof->aux_opening.indices, proof->aux_opening.values, proof->aux_opening.siblings,
                              proof->aux_opening.cap}};
    // The last member, the number of linear draws, is left open for the first replay, which
    // reports the number it used in out.
    testing::OuterReplayInput in{&layout.code, geometry.pad_rows, geometry.wire_rows, geometry.usable,
                                 params.queries, pad.tree.root(), std::nullopt};
    // One draw for each bit needed to number the affine rows: five rows would need three. This is
    // worked out from the statement, apart from the checker.
    const uint64_t lin = ceil_log2(*count_affine_rows(h.tables, h.statement.has_chain(), h.product_count));
    Transcript verifier = Transcript::create(label);
    testing::OuterReplayOutput out;
    ASSERT_EQ(testing::replay_outer(verifier, in, view, &out), "");
    EXPECT_EQ(out.linear_draws, lin);
    EXPECT_EQ(out.columns, proof->pad_opening.indices.size());
    EXPECT_EQ(prover.squeeze("after"), verifier.squeeze("after"));
    // From here on the count is given, so the second replay must accept it as well, and the
    // refusal tries below run with it set.
    in.linear_draws = lin;
    Transcript again = Transcript::create(label);
    EXPECT_EQ(testing::replay_outer(again, in, view), "");
    // The zeros on the data positions hold through the transform as point by point.
    for (uint64_t limit : {uint64_t{0}, ~uint64_t{0}}) {
      testing::OuterReplayInput other = in;
      other.pointwise_limit = limit;
      Transcript t = Transcript::create(label);
      EXPECT_EQ(testing::replay_outer(t, other, view), "") << limit;
    }

    auto refused = [&](const testing::ProofOuter& v) {
      // The lambda reads in by reference, so it sees the linear_draws value set above.
      Transcript t = Transcript::create(label);
      return !testing::replay_outer(t, in, v).empty();
    };
    std::mt19937_64 g(5);
    // Pointers to members let one loop cover the three coefficient lists. It changes every fifth
    // coefficient, beginning with the first.
    for (auto member : {&testing::ProofOuter::w, &testing::ProofOuter::q, &testing::ProofOuter::p0})
      for (size_t i = 0; i < (view.*member).size(); i += 5) {
        testing::ProofOuter v = view;
        (v.*member)[i] = flipped((v.*member)[i], g());
        EXPECT_TRUE(refused(v)) << i;
      }
    for (int o = 0; o < 2; ++o) {
      for (size_t i = 0; i < 8; ++i) {
        testing::ProofOuter v = view;
        // op refers into v, the copy made for this try, so the honest view is left unchanged.
        testing::ProofRowOpening& op = o == 0 ? v.pad_opening : v.aux_opening;
        const size_t at = g() % op.values.size();
        op.values[at] = flipped(op.values[at], g());
        EXPECT_TRUE(refused(v)) << "opening " << o << " value " << at;
      }
      testing::ProofOuter v = view;
      testing::ProofRowOpening& op = o == 0 ? v.pad_opening : v.aux_opening;
      // The sibling list may be empty, and then there is no byte to change and the modulo would
      // divide by zero.
      if (!op.path_a.empty()) {
        op.path_a[g() % op.path_a.size()] ^= 1;
        EXPECT_TRUE(refused(v)) << "siblings " << o;
      }
    }
    testing::ProofOuter v = view;
    // The coefficients and openings stay honest here, so this tests that the root itself is bound
    // to the rest of the proof.
    v.aux_root[3] ^= 1;
    EXPECT_TRUE(refused(v)) << "aux root";
  }
}

}  // namespace
}  // namespace morvat
