/*
 * Runs the sumcheck prover and its skip binding on seeded random inputs and checks the results
 * against reference evaluations and a test verifier. random_input turns an arena's sources into a
 * composition; the rounds, challenges and final values that come back are replayed or recomputed
 * from full rows. Transcripts are stateful, so two sides start from equal fresh ones and compare
 * one more squeeze at the end, which agrees only if both absorbed the same data in the same order.
 * The same squeeze shows how far a rejected run got.
 */
#include "table/prove_sumcheck.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "skip/eq_tables.h"
#include "sumcheck/composition.h"
#include "tests/support/random_sources.h"
#include "tests/support/reference_sources.h"
#include "tests/support/sumcheck_verifier.h"
#include "tests/support/test_pools.h"

namespace morvat {
namespace {

using test::SourceArena;

Transcript fresh_transcript() {
  static const uint8_t label[] = {'t', 'e', 's', 't'};
  return Transcript::create(label);
}

// The seed byte alone sets the key, so pads of one seed share their entries.
// CancelAndAnExhaustedPad needs this to hold across lengths: its short and long pads must agree on
// the first two rounds.
OneTimePad pad_of(uint64_t entries, uint8_t seed) {
  std::array<uint8_t, 32> key{};
  key[0] = seed;
  return OneTimePad::expand(key, entries);
}

// The order of steps matters: terms name sources by index, so the list is complete before
// random_terms gets its size, and the vanishing correction comes last because it is given the
// finished terms.
SumcheckInput random_input(SourceArena& arena, uint64_t n, bool zerocheck, unsigned min_degree, unsigned max_degree,
                           size_t terms) {
  SumcheckInput in;
  in.num_vars = n;
  in.sources = arena.every_kind(n);
  for (auto&& g : {arena.packed_group(ColumnType::B64, n, 6, false), arena.packed_group(ColumnType::B16, n, 2, true)})
    for (const PolyVariant& v : g) in.sources.push_back(v);
  // Entry 2 of every_kind's list has to be an eq polynomial over n variables; a one-variable eq in
  // that place is refused with "sm03" further down.
  if (zerocheck) in.eq_source = 2;
  in.terms = test::random_terms(arena, in.sources.size(), terms, min_degree, max_degree, in.eq_source, 3);
  if (zerocheck) test::add_vanishing_correction(in, arena);
  return in;
}

// The values per round a verifier expects: degree + 1.
size_t values_per_round(const SumcheckInput& in) { return std::max<uint64_t>(1, Composition{in.terms}.degree()) + 1; }

// Evaluates each source from its 2^num_vars unfolded rows, so the prover's folding is checked by a
// separate route. A failing ASSERT leaves only this helper, and the calling test goes on.
void expect_final_values(const SumcheckInput& in, const SumcheckResult& res) {
  ASSERT_EQ(res.final_values.size(), in.sources.size());
  for (size_t i = 0; i < in.sources.size(); ++i) {
    const auto rows = test::reference_rows(in.sources, i, uint64_t{1} << in.num_vars);
    ASSERT_EQ(res.final_values[i], test::reference_evaluate(rows, res.challenges)) << i;
  }
}

// Random compositions of degree 1 to 15 over sources of every kind, zerocheck
// and plain, with and without a pad, n from 0 up: the verifier accepts, the
// final values are the sources at the point, and with a pad the unmasked
// rounds form the real claim chain.
TEST(ProveSumcheck, TheVerifierAcceptsRandomCompositions) {
  struct Case {
    uint64_t n;
    unsigned min_degree, max_degree;
    bool zerocheck, masked;
  };
  const Case cases[] = {
      {0, 1, 3, false, false}, {0, 1, 3, true, true},   {1, 1, 2, true, false},  {5, 1, 4, true, false},
      {5, 1, 4, false, true},  {5, 15, 15, false, false}, {4, 14, 15, true, true}, {9, 2, 6, true, true},
      {9, 1, 3, false, false}, {6, 1, 1, false, true},  {7, 8, 12, true, false},
  };
  for (const Case& c : cases) {
    // The factors keep the seeds of similar cases apart: n = 5 with degree 4 gives 1000 + 155 + 28
    // + 1 = 1184 as a zerocheck and 1185 as the masked plain case.
    SourceArena arena(1000 + c.n * 31 + c.max_degree * 7 + c.zerocheck + 2 * c.masked);
    const SumcheckInput in = random_input(arena, c.n, c.zerocheck, c.min_degree, c.max_degree, 6);
    const B256 real_sum = test::reference_sum(in);
    // With a pad the verifier's chain starts from an arbitrary element, while the real chain below
    // still starts from the true sum.
    const B256 initial = c.masked ? arena.element() : real_sum;
    const size_t per_round = values_per_round(in);
    // More than the rounds take: for n = 5 and per_round = 5 the pad has 29 entries and 20 are
    // used.
    OneTimePad pad = pad_of(c.n * per_round + 4, 7);
    Transcript prover = fresh_transcript(), verifier = fresh_transcript();
    Result<SumcheckResult> res = prove_sumcheck(in, prover, {}, nullptr, c.masked ? &pad : nullptr, initial, {});
    ASSERT_TRUE(res.ok()) << res.error();
    const std::string where = "n=" + std::to_string(c.n) + " degree " + std::to_string(c.max_degree) +
                              (c.zerocheck ? " zerocheck" : " plain") + (c.masked ? " masked" : "");
    ASSERT_EQ(res->round_polys.size(), c.n) << where;
    EXPECT_TRUE(test::verify_sumcheck(verifier, initial, per_round, *res, in.terms, c.masked)) << where;
    EXPECT_EQ(prover.squeeze_b256("after"), verifier.squeeze_b256("after")) << where;
    expect_final_values(in, *res);
    if (c.masked) {
      // The value at 0 is not sent, since the verifier recovers it from the running claim, so a
      // round uses per_round - 1 entries.
      EXPECT_EQ(pad.cursor(), c.n * (per_round - 1)) << where;
      // The real chain under the masks ends at the composition of the final values.
      const auto real = test::unmask_rounds(*res, pad.entries(), 0, real_sum);
      B256 claim = real_sum;
      for (size_t i = 0; i < real.size(); ++i) {
        std::vector<B256> poly(real[i].size());
        for (size_t j = 0; j < poly.size(); ++j) poly[j] = tower_to_poly(real[i][j]);
        claim = test::lagrange_at(poly, res->challenges[i]);
      }
      EXPECT_EQ(claim, Composition{in.terms}.evaluate(res->final_values)) << where;
    }
  }
}

// Both inputs have one term of sixteen factors: sixteen ordinary ones, or fifteen and the eq
// source, which counts toward the degree too. The prover throws here, where the input errors of
// the next test come back in the Result.
TEST(ProveSumcheck, DegreeSixteenIsAFault) {
  SourceArena arena(2);
  for (bool zerocheck : {false, true}) {
    SumcheckInput in;
    in.num_vars = 2;
    in.sources = arena.every_kind(2);
    std::vector<uint64_t> f(zerocheck ? 15 : 16, 28);
    if (zerocheck) {
      in.eq_source = 2;
      f.push_back(2);
    }
    in.terms = {{B256::one(), f}};
    Transcript t = fresh_transcript();
    EXPECT_THROW((void)prove_sumcheck(in, t, {}, nullptr, nullptr, B256::zero(), {}), InternalFault) << zerocheck;
  }
}

TEST(ProveSumcheck, InputErrorsBeforeAnyAbsorb) {
  SourceArena arena(3);
  const SumcheckInput base = random_input(arena, 3, true, 1, 3, 3);
  // Each edit breaks one thing in a valid three-variable input: a fold window too small or too
  // large, an eq index past the end or at a source that does not qualify, an eq over one variable,
  // or a skip of four variables where there are three.
  const struct {
    const char* tag;
    std::function<void(SumcheckInput&, SkipPlan&)> edit;
  } cases[] = {
      {"sm02", [](SumcheckInput& in, SkipPlan&) { in.fold_window = 1; }},
      {"sm02", [](SumcheckInput& in, SkipPlan&) { in.fold_window = 4; }},
      {"sm03", [](SumcheckInput& in, SkipPlan&) { in.eq_source = in.sources.size(); }},
      {"sm03", [](SumcheckInput& in, SkipPlan&) { in.eq_source = 0; }},
      {"sm03", [](SumcheckInput& in, SkipPlan&) { in.sources[2] = PolyVariant::eq(B256::one(), {B256::t()}); }},
      {"sm04", [](SumcheckInput&, SkipPlan& s) { s.k = 4; }},
  };
  for (const auto& c : cases) {
    SumcheckInput in = base;
    SkipPlan skip;
    c.edit(in, skip);
    Transcript t = fresh_transcript(), untouched = fresh_transcript();
    Result<SumcheckResult> res = prove_sumcheck(in, t, {}, nullptr, nullptr, B256::zero(), skip);
    ASSERT_FALSE(res.ok()) << c.tag;
    EXPECT_EQ(res.error(), ProverError::protocol("sumcheck", c.tag));
    EXPECT_EQ(t.squeeze_b256("x"), untouched.squeeze_b256("x")) << c.tag;
  }
  SumcheckInput ok = base;
  ok.fold_window = 3;
  Transcript t = fresh_transcript();
  EXPECT_TRUE(prove_sumcheck(ok, t, {}, nullptr, nullptr, B256::zero(), {}).ok());
}

TEST(ProveSumcheck, CancelAndAnExhaustedPad) {
  SourceArena arena(4);
  const SumcheckInput in = random_input(arena, 4, true, 1, 3, 4);
  const size_t per_round = values_per_round(in);
  std::atomic<uint8_t> cancel{1};
  Transcript t = fresh_transcript(), untouched = fresh_transcript();
  Result<SumcheckResult> res = prove_sumcheck(in, t, {}, &cancel, nullptr, B256::zero(), {});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().is_cancellation());
  EXPECT_EQ(t.squeeze_b256("x"), untouched.squeeze_b256("x"));

  // Enough for two rounds and half of the third: it fails before the third
  // round's absorb, with two rounds in the transcript.
  const B256 initial = arena.element();
  // A round needs per_round - 1 entries. With per_round = 4 this makes a pad of 7: three for each
  // of the first two rounds and one for the third, which needs three.
  OneTimePad pad = pad_of(2 * (per_round - 1) + 1, 3);
  Transcript masked = fresh_transcript();
  res = prove_sumcheck(in, masked, {}, nullptr, &pad, initial, {});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), ProverError::protocol("outer", "one-time pad exhausted"));
  EXPECT_EQ(pad.cursor(), pad.size());
  // The failed run returns no rounds to replay. A longer pad from the same seed masks the first
  // two rounds alike, so a full run supplies them.
  OneTimePad full_pad = pad_of(4 * per_round, 3);
  Transcript full_t = fresh_transcript();
  Result<SumcheckResult> full = prove_sumcheck(in, full_t, {}, nullptr, &full_pad, initial, {});
  ASSERT_TRUE(full.ok());
  SumcheckResult two = *full;
  two.round_polys.resize(2);
  two.challenges.resize(2);
  Transcript replay = fresh_transcript();
  B256 claim = initial;
  for (size_t i = 0; i < 2; ++i) {
    std::vector<B256> full_vals(per_round);
    for (size_t j = 1; j < per_round; ++j) full_vals[j] = tower_to_poly(two.round_polys[i][j - 1]);
    // The values at 0 and 1 add up to the claim, and addition is its own inverse in a binary
    // field, so the claim plus the value at 1 gives the value at 0.
    full_vals[0] = claim + full_vals[1];
    std::vector<B256> tower(per_round);
    for (size_t j = 0; j < per_round; ++j) tower[j] = poly_to_tower(full_vals[j]);
    // The recovered first value is absorbed with the sent ones, in the tower basis; without it the
    // next challenge would differ.
    replay.absorb_elements("round_poly", tower);
    EXPECT_EQ(replay.squeeze_challenge("challenge_r"), two.challenges[i]);
    claim = test::lagrange_at(full_vals, two.challenges[i]);
  }
  EXPECT_EQ(masked.squeeze_b256("x"), replay.squeeze_b256("x"));
}

// The same proof, byte for byte, on 1, 2 and 15 threads.
TEST(ProveSumcheck, TranscriptsDoNotDependOnTheThreadCount) {
  SourceArena arena(5);
  const SumcheckInput in = random_input(arena, 12, true, 1, 4, 6);
  std::vector<B256> ends;
  std::vector<std::vector<std::vector<B256>>> rounds;
  for (size_t threads : {1, 2, 15}) {
    // An ASSERT inside the lambda returns from the lambda alone, so a failed run adds no entry.
    // The size check after the loop catches that before ends is indexed.
    test::on_threads(threads, [&] {
      Transcript t = fresh_transcript();
      Result<SumcheckResult> res = prove_sumcheck(in, t, {}, nullptr, nullptr, B256::zero(), {});
      ASSERT_TRUE(res.ok());
      rounds.push_back(res->round_polys);
      ends.push_back(t.squeeze_b256("end"));
    });
  }
  ASSERT_EQ(ends.size(), 3u);
  EXPECT_EQ(ends[0], ends[1]);
  EXPECT_EQ(ends[0], ends[2]);
  EXPECT_EQ(rounds[0], rounds[2]);
}

// With n = 0 there is a single row and final_val carries the whole result. Its expected value
// comes from the sources, not from the zero passed as the initial claim.
TEST(ProveSumcheck, NoVariablesNoRounds) {
  SourceArena arena(6);
  const SumcheckInput in = random_input(arena, 0, false, 1, 2, 3);
  Transcript t = fresh_transcript();
  Result<SumcheckResult> res = prove_sumcheck(in, t, {}, nullptr, nullptr, B256::zero(), {});
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(res->round_polys.empty() && res->challenges.empty() && res->skip_poly.empty());
  EXPECT_EQ(res->final_val, poly_to_tower(test::reference_sum(in)));
}

TEST(ProveSumcheck, ZerocheckPointDraws) {
  Transcript a = fresh_transcript(), b = fresh_transcript();
  const std::vector<B256> p = draw_zerocheck_point(a, 3);
  ASSERT_EQ(p.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(p[i], b.squeeze_challenge("r_zerocheck"));
}

// The skip binding with the eq table of k challenges as its block weights
// leaves every source as k binds with those challenges would.
TEST(SkipBinding, EqWeightsEqualKBinds) {
  for (uint64_t k : {1, 2, 4}) {
    SourceArena arena(70 + k);
    const SumcheckInput in = random_input(arena, 6, true, 1, 3, 3);
    const std::vector<B256> r = arena.elements(k);
    SumcheckState skipped = SumcheckState::create(in, {});
    SumcheckState bound = SumcheckState::create(in, {});
    // The k challenges expand to 2^k weights, one for each row of a block, so a block collapses in
    // one step: for k = 2, four weights take 64 rows to 16.
    ASSERT_TRUE(bind_skip(skipped, in, eq_table_expand(r)).ok());
    for (const B256& c : r) bound.bind(c);
    ASSERT_EQ(skipped.rows(), bound.rows());
    EXPECT_EQ(skipped.round(), k);
    EXPECT_EQ(skipped.pending(), k);
    EXPECT_EQ(skipped.num_vars(), 6 - k);
    // The skip binds k variables at once, so its window has to be at least k even where the
    // ordinary one is smaller.
    EXPECT_EQ(skipped.window(), std::max<uint64_t>(k, bound.window()));
    for (size_t i = 0; i < in.sources.size(); ++i)
      for (uint64_t row = 0; row < skipped.rows(); row += 2)
        ASSERT_EQ(skipped.read_pair(i, row), bound.read_pair(i, row)) << "k=" << k << " source " << i << " row " << row;
    // And both run on to the same final values.
    const std::vector<B256> more = arena.elements(6 - k);
    for (const B256& c : more) {
      skipped.bind(c);
      bound.bind(c);
    }
    EXPECT_EQ(skipped.final_values(), bound.final_values()) << k;
  }
}

// Of the weight counts, 1 spans no variable, 3 is no power of two and 16 exceeds the eight rows.
// The state s is reused after these refusals and still gets as far as "sc11", so a failed call
// does not count as a bind.
TEST(SkipBinding, Errors) {
  SourceArena arena(8);
  const SumcheckInput in = random_input(arena, 3, true, 1, 2, 2);
  SumcheckState s = SumcheckState::create(in, {});
  EXPECT_EQ(bind_skip(s, in, {B256::one()}).error(), ProverError::invariant("sc09"));
  EXPECT_EQ(bind_skip(s, in, arena.elements(3)).error(), ProverError::invariant("sc09"));
  EXPECT_EQ(bind_skip(s, in, arena.elements(16)).error(), ProverError::invariant("sc09"));
  SumcheckInput shorter = in;
  shorter.sources.pop_back();
  EXPECT_EQ(bind_skip(s, shorter, arena.elements(2)).error(), ProverError::invariant("sc11"));
  // Two weights are an acceptable count here, but the skip has to be the first bind, so one
  // ordinary bind before it is enough for a refusal.
  SumcheckState bound = SumcheckState::create(in, {});
  bound.bind(arena.element());
  EXPECT_EQ(bind_skip(bound, in, arena.elements(2)).error(), ProverError::invariant("sc09"));
  SumcheckInput short_eq = in;
  // An eq over one variable has two rows, too few for a block of four weights. Creating the state
  // accepts it; bind_skip is what refuses.
  short_eq.sources.push_back(PolyVariant::eq(B256::one(), {B256::t()}));
  SumcheckState e = SumcheckState::create(short_eq, {});
  EXPECT_EQ(bind_skip(e, short_eq, arena.elements(4)).error(), ProverError::invariant("sc12"));
}

// Block j covers rows 4j to 4j + 3, so j = 2 weighs rows 8 to 11. The weighted sum is added to
// base, and with no weights base comes back unchanged.
TEST(SkipBinding, WeightedBlockValue) {
  SourceArena arena(9);
  const auto entries = arena.every_kind(4);
  const std::vector<B256> w = arena.elements(4);
  const B256 base = arena.element();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].kind() == PolyVariant::Kind::LinearCombination) continue;
    const auto rows = test::reference_rows(entries, i, 16);
    for (uint64_t j = 0; j < 4; ++j) {
      B256 expect = base;
      for (uint64_t t = 0; t < 4; ++t) expect += w[t] * rows[4 * j + t];
      ASSERT_EQ(weighted_block_value(w, base, entries[i], j), expect) << i;
    }
  }
  EXPECT_EQ(weighted_block_value({}, base, entries[0], 3), base);
}

}  // namespace
}  // namespace morvat
