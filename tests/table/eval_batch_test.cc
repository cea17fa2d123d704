// The evaluation batch on honest instances built apart from it
// (tests/table/eval_fixture.h): the lanes' starting sums against the claims,
// the evaluation-claim sumcheck replayed by a verifier over the transcript,
// the master evaluations and opening tables against direct evaluations of
// the committed cells, the pad's two entries a round, the transcript order,
// the thread count, and the batch's checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "field/b256_dot.h"
#include "field/tower_basis.h"
#include "table/eval_lanes.h"
#include "table/eval_sumcheck.h"
#include "table/internal/eval_batch_core.h"
#include "table/lane_switch.h"
#include "tests/support/byte_stream_transcript.h"
#include "tests/support/reference_sources.h"
#include "tests/support/test_pools.h"
#include "tests/table/eval_fixture.h"

namespace morvat {
namespace {

using test::EvalFixture;
using test::FixtureTableShape;
using test::large_shapes;
using test::small_shapes;

detail::ClaimCoefficientSource source_of(const EvalFixture& fx) {
  return [&fx](const B256&, std::span<const B256>) -> Result<std::vector<EvalCoefficients>> {
    return fx.coefficients;
  };
}

Transcript fresh() {
  const uint8_t label[] = {'e', 'v', 'a', 'l'};
  return Transcript::create(label);
}

std::vector<B256> mixing_of(test::SourceArena& arena) { return arena.elements(8); }

TEST(EvalLanes, StartingSumsAreTheClaims) {
  for (int config = 0; config < 2; ++config) {
    test::SourceArena arena(200 + config);
    const EvalFixture fx = EvalFixture::build(arena, config == 0 ? small_shapes() : large_shapes(),
                                              config == 0 ? 2 : 3, config == 0 ? 2 : 10);
    const std::vector<B256> rmix = mixing_of(arena);
    Result<std::vector<EvalLane>> lanes = build_eval_lanes(fx.pool, fx.claims, fx.coefficients, fx.streams, rmix);
    ASSERT_TRUE(lanes.ok()) << lanes.error().message();
    ASSERT_EQ(lanes->size(), fx.pool.polys.size() - 1);
    B256 total;
    for (const EvalLane& lane : *lanes) total += lane.running_sum;
    EXPECT_EQ(total, fx.claimed_total(rmix));
    Result<B256> x = detail::masked_initial_claim(fx.pool, fx.claims, fx.coefficients, rmix);
    ASSERT_TRUE(x.ok());
    EXPECT_EQ(*x, total);
    // The first table's range of three: kind 0 on its first polynomial with
    // the range's companions, kind 1 with sum 0 on the others.
    const EvalTable& t0 = fx.pool.tables[0];
    const EvalLane& first = (*lanes)[t0.run_begin];
    EXPECT_EQ(first.kind, EvalLane::Rows);
    EXPECT_EQ(first.companion_first, t0.run_begin + 1);
    EXPECT_EQ(first.companion_end, t0.run_end);
    for (uint64_t g = t0.run_begin + 1; g < t0.run_end; ++g) {
      EXPECT_EQ((*lanes)[g].kind, EvalLane::Companion);
      EXPECT_EQ((*lanes)[g].running_sum, B256::zero());
    }
    EXPECT_EQ((*lanes)[t0.own_poly].companion_first, (*lanes)[t0.own_poly].companion_end);
  }
}

TEST(EvalBatch, SumcheckReplaysAndOpensThePolynomials) {
  for (int config = 0; config < 2; ++config) {
    SCOPED_TRACE(config);
    test::SourceArena arena(300 + config);
    const EvalFixture fx = EvalFixture::build(arena, config == 0 ? small_shapes() : large_shapes(),
                                              config == 0 ? 2 : 3, config == 0 ? 2 : 10);
    Transcript prover = fresh();
    Result<EvalBatchOutput> out =
        detail::run_eval_batch(fx.pool, fx.claims, fx.streams, prover, nullptr, nullptr, source_of(fx));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_TRUE(out->skip_values.empty());
    EXPECT_EQ(out->unmasked_total, B256::zero());
    EXPECT_EQ(out->final_value_poly, tower_to_poly(out->final_value));
    Transcript verifier = fresh();
    EXPECT_TRUE(test::replay_eval_batch(verifier, fx.pool, *out, fx.claimed_total(out->rmix)));
    EXPECT_EQ(verifier.squeeze_b256("probe"), prover.squeeze_b256("probe"));

    EXPECT_TRUE(test::check_openings(fx.pool, *out, fx.cells));
  }
}

// With a pad: two entries a round (the value at 1, then at 2), the masked
// total chained from X; the real round polynomials, unmasked, chain from the
// true claims to F.
TEST(EvalBatch, MaskedRoundsTakeTwoPadEntriesEach) {
  test::SourceArena arena(400);
  EvalFixture fx = EvalFixture::build(arena, small_shapes(), 2, 2);
  uint64_t claims = 0;
  for (const auto& v : fx.values) claims += v.size();
  uint8_t key[32] = {9, 8, 7};
  OneTimePad pad = OneTimePad::expand(std::span<const uint8_t, 32>(key, 32), claims + 2 * fx.pool.rounds + 5);
  const std::vector<B256> entries(pad.entries().begin(), pad.entries().end());
  // The tables hid their claims with the first entries.
  for (uint64_t i = 0; i < claims; ++i) ASSERT_TRUE(pad.next().ok());
  const std::vector<std::vector<B256>> plain = fx.values;
  fx.hide(entries, 0);
  Transcript prover = fresh();
  Result<EvalBatchOutput> out = detail::run_eval_batch(fx.pool, fx.claims, fx.streams, prover, nullptr, &pad,
                                                       source_of(fx));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(pad.cursor(), claims + 2 * fx.pool.rounds);
  // The sent values chain from X of the hidden claims.
  Transcript verifier = fresh();
  EXPECT_TRUE(test::replay_eval_batch(verifier, fx.pool, *out, fx.claimed_total(out->rmix)));
  EXPECT_EQ(verifier.squeeze_b256("probe"), prover.squeeze_b256("probe"));
  // Unmasked with the pad's entries, the rounds chain from the true claims
  // to F.
  fx.values = plain;
  B256 real = fx.claimed_total(out->rmix);
  for (size_t j = 0; j < fx.pool.rounds; ++j) {
    const B256 p1 = entries[claims + 2 * j], p2 = entries[claims + 2 * j + 1];
    const B256 e1 = tower_to_poly(out->round_polys[j][0]) + p1, e2 = tower_to_poly(out->round_polys[j][1]) + p2;
    const std::array<B256, 3> e = {real + e1, e1, e2};
    real = test::lagrange3(e, out->challenges[j]);
  }
  EXPECT_EQ(real, out->unmasked_total);
  EXPECT_NE(out->unmasked_total, out->final_value_poly);
}

// "eval_batch_start", "eval_eta", the "eval_rho" draws, the eight
// "eval_rmix" only when a column is narrow, the sumcheck, "eval_masters",
// against the byte stream of a model transcript.
TEST(EvalBatch, TranscriptOrder) {
  for (bool narrow : {true, false}) {
    test::SourceArena arena(500 + narrow);
    const EvalFixture fx = EvalFixture::build(arena, small_shapes(narrow), 2, 2);
    EXPECT_EQ(fx.pool.narrow, narrow);
    Transcript prover = fresh();
    Result<EvalBatchOutput> out =
        detail::run_eval_batch(fx.pool, fx.claims, fx.streams, prover, nullptr, nullptr, source_of(fx));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->rmix.size(), narrow ? 8u : 0u);
    testing::ByteStreamTranscript model("eval");
    model.bytes("eval_batch_start", std::span<const uint8_t>());
    auto same = [](const std::array<uint8_t, 32>& a, const B256& b) { return a == b.bytes(); };
    EXPECT_TRUE(same(model.squeeze("eval_eta"), out->eta));
    for (const B256& r : out->rho) EXPECT_TRUE(same(model.squeeze("eval_rho"), r));
    for (const B256& r : out->rmix) EXPECT_TRUE(same(model.squeeze("eval_rmix"), r));
    B256 claim = fx.claimed_total(out->rmix);
    for (size_t j = 0; j < out->round_polys.size(); ++j) {
      const B256 y1 = tower_to_poly(out->round_polys[j][0]), y2 = tower_to_poly(out->round_polys[j][1]);
      const std::array<B256, 3> y = {claim + y1, y1, y2};
      const std::array<std::array<uint8_t, 32>, 3> bytes = {poly_to_tower(y[0]).bytes(), poly_to_tower(y[1]).bytes(),
                                                            poly_to_tower(y[2]).bytes()};
      model.elements("round_poly", bytes);
      const std::array<uint8_t, 32> r = model.squeeze("challenge_r");
      EXPECT_EQ(tower_to_poly(*B256::from_bytes(r)), out->challenges[j]);
      claim = test::lagrange3(y, out->challenges[j]);
    }
    model.element("final_val", out->final_value.bytes());
    std::vector<std::array<uint8_t, 32>> masters;
    for (const B256& m : out->master_evals) masters.push_back(m.bytes());
    model.elements("eval_masters", masters);
    EXPECT_TRUE(same(model.squeeze("probe"), prover.squeeze_b256("probe")));
  }
}

TEST(EvalBatch, ThreadCountChangesNothing) {
  test::SourceArena arena(600);
  const EvalFixture fx = EvalFixture::build(arena, large_shapes(), 3, 10);
  auto run = [&] {
    Transcript t = fresh();
    Result<EvalBatchOutput> out = detail::run_eval_batch(fx.pool, fx.claims, fx.streams, t, nullptr, nullptr,
                                                         source_of(fx));
    EvalBatchOutput o = std::move(out).value();
    return std::make_tuple(o.final_value, o.round_polys, o.challenges, o.master_evals, o.opening_tables);
  };
  const auto one = test::on_threads(1, run);
  EXPECT_EQ(test::on_threads(2, run), one);
  EXPECT_EQ(test::on_threads(8, run), one);
}

// A lane of 2^21 rows (one item: 64 MiB at half length) defers four rounds,
// until its vectors hold 8 MiB: its sumcheck replays and its openings check
// like any other's, and 1 and 8 threads agree.
TEST(EvalBatch, LargeLaneDefersFourRounds) {
  test::SourceArena arena(650);
  const EvalFixture fx = EvalFixture::build(arena, {{21, 0, 0, 0, 0, false, 0, true}}, 2);
  {
    const std::vector<B256> rmix = mixing_of(arena);
    Result<std::vector<EvalLane>> lanes = build_eval_lanes(fx.pool, fx.claims, fx.coefficients, fx.streams, rmix);
    ASSERT_TRUE(lanes.ok()) << lanes.error().message();
    size_t four = 0;
    for (const EvalLane& lane : *lanes)
      for (const EvalItem& item : lane.items) four += item.defer_rounds == 4;
    EXPECT_EQ(four, 1u);
  }
  auto run = [&] {
    Transcript t = fresh();
    Result<EvalBatchOutput> out = detail::run_eval_batch(fx.pool, fx.claims, fx.streams, t, nullptr, nullptr,
                                                         source_of(fx));
    EXPECT_TRUE(out.ok());
    return std::move(out).value();
  };
  const EvalBatchOutput one = test::on_threads(1, run);
  Transcript verifier = fresh();
  EXPECT_TRUE(test::replay_eval_batch(verifier, fx.pool, one, fx.claimed_total(one.rmix)));
  EXPECT_TRUE(test::check_openings(fx.pool, one, fx.cells));
  const EvalBatchOutput eight = test::on_threads(8, run);
  EXPECT_EQ(eight.round_polys, one.round_polys);
  EXPECT_EQ(eight.master_evals, one.master_evals);
  EXPECT_EQ(eight.opening_tables, one.opening_tables);
}

// For one to five deferred rounds, on tables with skip weights, next-row and
// narrow keys and several items a lane: each deferred round's dots, taken
// from the first pass's block sums, against the pair dots of the items'
// vectors made after one round and folded by the same challenges, and the
// vectors made after the last deferred round against those folded ones; on
// 1 and 5 threads.
TEST(EvalLanes, DeferredRoundsMatchTheFoldedVectors) {
  test::SourceArena arena(660);
  const EvalFixture fx = EvalFixture::build(arena, large_shapes(), 3, 10);
  const std::vector<B256> rmix = mixing_of(arena);
  const std::vector<B256> r = arena.elements(5);
  auto lanes_of = [&] {
    Result<std::vector<EvalLane>> lanes = build_eval_lanes(fx.pool, fx.claims, fx.coefficients, fx.streams, rmix);
    if (!lanes.ok()) ADD_FAILURE() << lanes.error().message();
    return std::move(lanes).value();
  };
  auto redefer = [](std::vector<EvalItem>& items, uint64_t d) {
    for (EvalItem& item : items) item.defer_rounds = d;
    return deferred_round_dots(items);
  };
  size_t checked = 0;
  for (size_t threads : {1, 5})
    for (uint64_t d = 1; d <= 5; ++d) {
      SCOPED_TRACE(::testing::Message() << "threads " << threads << " deferred " << d);
      test::on_threads(threads, [&] {
        std::vector<EvalLane> lanes = lanes_of(), plain = lanes_of();
        ASSERT_EQ(lanes.size(), plain.size());
        for (size_t i = 0; i < lanes.size(); ++i) {
          std::vector<EvalItem>& items = lanes[i].items;
          std::vector<EvalItem>& ref = plain[i].items;
          if (items.empty() || items[0].deferred == nullptr) continue;
          ASSERT_TRUE(redefer(items, d).ok());
          ASSERT_TRUE(redefer(ref, 1).ok());
          for (size_t k = 0; k < items.size(); ++k) EXPECT_EQ(items[k].round_dots, ref[k].round_dots);
          ASSERT_TRUE(bind_deferred(ref, r[0]).ok());
          for (uint64_t j = 1; j <= d; ++j) {
            ASSERT_TRUE(bind_deferred(items, r[j - 1]).ok());
            if (j > 1)
              for (EvalItem& item : ref) {
                fold_table_in_place(item.a, r[j - 1]);
                fold_table_in_place(item.b, r[j - 1]);
              }
            for (size_t k = 0; k < items.size(); ++k) {
              if (j == d) {
                ASSERT_EQ(items[k].deferred, nullptr);
                EXPECT_TRUE(std::equal(items[k].a.begin(), items[k].a.end(), ref[k].a.begin(), ref[k].a.end()));
                EXPECT_TRUE(std::equal(items[k].b.begin(), items[k].b.end(), ref[k].b.begin(), ref[k].b.end()));
                continue;
              }
              std::array<B256, 3> dots;
              pair_dots_b256(ref[k].a.data(), ref[k].b.data(), ref[k].a.size() / 2, dots.data());
              EXPECT_EQ(items[k].round_dots, dots) << "round " << j;
              ++checked;
            }
          }
        }
      });
    }
  EXPECT_GT(checked, 30u);
}

TEST(EvalBatch, NoLanes) {
  test::SourceArena arena(700);
  const EvalFixture fx = EvalFixture::build(arena, {}, 2, 3);
  Transcript t = fresh();
  Result<EvalBatchOutput> out = detail::run_eval_batch(fx.pool, fx.claims, fx.streams, t, nullptr, nullptr,
                                                       source_of(fx));
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->round_polys.size(), 3u);
  for (const auto& r : out->round_polys) EXPECT_EQ(r, (std::vector<B256>{B256::zero(), B256::zero()}));
  EXPECT_EQ(out->final_value, B256::zero());
  EXPECT_TRUE(out->master_evals.empty());
}

// The checks that run before anything is absorbed leave the transcript as
// it was; so does the cancel flag.
TEST(EvalBatch, ChecksBeforeTheTranscript) {
  test::SourceArena arena(800);
  const EvalFixture base = EvalFixture::build(arena, small_shapes(), 2, 2);
  auto expect_error = [&](EvalFixture& fx, const ProverError& want, const std::atomic<uint8_t>* cancel = nullptr) {
    Transcript t = fresh();
    Result<EvalBatchOutput> out = detail::run_eval_batch(fx.pool, fx.claims, fx.streams, t, cancel, nullptr,
                                                         source_of(fx));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), want) << out.error().message();
    Transcript untouched = fresh();
    EXPECT_EQ(t.squeeze_b256("probe"), untouched.squeeze_b256("probe"));
  };
  auto copy = [&] {
    test::SourceArena again(800);
    return EvalFixture::build(again, small_shapes(), 2, 2);
  };
  {
    EvalFixture fx = copy();
    std::atomic<uint8_t> flag{1};
    expect_error(fx, ProverError::cancelled(), &flag);
  }
  {
    EvalFixture fx = copy();
    fx.claims.pop_back();
    expect_error(fx, ProverError::invariant("ev01"));
  }
  {
    EvalFixture fx = copy();
    fx.claims[1].values = fx.claims[1].values.subspan(1);
    expect_error(fx, ProverError::protocol("evaluator", "ev05"));
  }
  {
    EvalFixture fx = copy();
    fx.claims[0].point = fx.claims[0].point.subspan(1);
    expect_error(fx, ProverError::protocol("evaluator", "ev06"));
  }
  {
    EvalFixture fx = copy();
    fx.pool.tables[2].claim_slots[0].kind = 2;
    expect_error(fx, ProverError::invariant("ev08"));
  }
  {
    EvalFixture fx = copy();
    fx.streams.pop_back();
    expect_error(fx, ProverError::invariant("ev07"));
  }
  {
    EvalFixture fx = copy();
    fx.pool.polys[1].stream_kind = kFieldB32;
    expect_error(fx, ProverError::invariant("ev07"));
  }
  {
    EvalFixture fx = copy();
    std::swap(fx.streams[0], fx.streams[fx.pool.tables[0].run_begin]);  // variable counts 4 and 3
    expect_error(fx, ProverError::invariant("ev07"));
  }
}

TEST(EvalLanes, LaneErrors) {
  test::SourceArena arena(900);
  const std::vector<B256> rmix = mixing_of(arena);
  {
    EvalFixture fx = EvalFixture::build(arena, small_shapes(), 2, 2);
    // Fewer claim records than tables: the last table's lanes stay unset.
    Result<std::vector<EvalLane>> lanes = build_eval_lanes(
        fx.pool, std::span<const EvalClaimRecord>(fx.claims).first(3), fx.coefficients, fx.streams, rmix);
    ASSERT_FALSE(lanes.ok());
    EXPECT_EQ(lanes.error(), ProverError::invariant("ev02"));
  }
  {
    EvalFixture fx = EvalFixture::build(arena, small_shapes(), 2, 2);
    // A kind-2 polynomial before the last lane polynomial: that one's lane
    // index runs past the lanes.
    fx.pool.polys[0].lane_kind = 2;
    Result<std::vector<EvalLane>> lanes = build_eval_lanes(fx.pool, fx.claims, fx.coefficients, fx.streams, rmix);
    ASSERT_FALSE(lanes.ok());
    EXPECT_EQ(lanes.error(), ProverError::invariant("ev03"));
  }
  {
    EvalFixture fx = EvalFixture::build(arena, small_shapes(), 2, 2);
    // A range of polynomials with different variable counts.
    fx.pool.polys[fx.pool.tables[0].run_begin + 1].vars += 1;
    Result<std::vector<EvalLane>> lanes = build_eval_lanes(fx.pool, fx.claims, fx.coefficients, fx.streams, rmix);
    ASSERT_FALSE(lanes.ok());
    EXPECT_EQ(lanes.error(), ProverError::invariant("ev15"));
  }
  {
    // A lane whose running sum is not its product: its switch refuses.
    EvalFixture fx = EvalFixture::build(arena, small_shapes(), 2, 2);
    Result<std::vector<EvalLane>> lanes = build_eval_lanes(fx.pool, fx.claims, fx.coefficients, fx.streams, rmix);
    ASSERT_TRUE(lanes.ok());
    (*lanes)[3].running_sum += B256::one();  // the one-row table: it switches at once
    Transcript t = fresh();
    Result<EvalSumcheckProof> proof =
        prove_eval_sumcheck(fx.pool.rounds, *lanes, fx.streams, t, nullptr, nullptr, B256::zero());
    ASSERT_FALSE(proof.ok());
    EXPECT_EQ(proof.error(), ProverError::invariant("ev12"));
  }
}

}  // namespace
}  // namespace morvat
