/*
 * Runs the zerocheck prover with its first k variables skipped and replays the proof through a
 * test verifier. Each test builds a table, adds the vanishing correction, takes the reference sum
 * and proves under an explicit plan, not one picked by the chooser. Prover and verifier hold
 * separate transcripts that must begin alike and absorb the same data. Beyond acceptance, the
 * tests cover rejection of altered proofs and independence from the thread count.
 */
#include <gtest/gtest.h>

#include <array>

#include "skip/skip_weights.h"
#include "skip/skip_zerocheck.h"
#include "skip_tables.h"
#include "sumcheck/composition.h"
#include "table/prove_sumcheck.h"
#include "tests/support/sumcheck_verifier.h"
#include "tests/support/test_pools.h"

namespace morvat {
namespace {

using testing::Table;

// Both sides start from this one label; with different starts their challenges would differ from
// the first round on.
Transcript fresh_transcript() {
  static const uint8_t label[] = {'s', 'k', 'i', 'p'};
  return Transcript::create(label);
}

// A polynomial of degree d is fixed by d + 1 values. The floor of 1 keeps two values a round even
// for a constant composition.
size_t values_per_round(const SumcheckInput& in) { return std::max<uint64_t>(1, Composition{in.terms}.degree()) + 1; }

struct Run {
  SumcheckResult result;
  std::array<uint8_t, 32> transcript_state;
};

// The whole zerocheck of a table with its first k variables skipped, checked
// by a verifier that replays the transcript: the skip round, then the
// ordinary rounds, then the final claim against the composition at the final
// values, which are the sources weighted by the skip point's row weights.
void prove_and_verify(Table& t, const SkipPlan& plan, bool masked, uint64_t seed) {
  SCOPED_TRACE(::testing::Message() << "k=" << plan.k << " d=" << plan.d << " lane=" << int(plan.lane)
                                    << " masked=" << masked);
  // Comes before the sum is taken, so that the claim is about the input actually proven.
  test::add_vanishing_correction(t.input, t.arena);
  const SumcheckInput& in = t.input;
  const B256 real_sum = test::reference_sum(in);
  // With a pad the opening claim is an arbitrary element, and the verifier must still accept;
  // without one it has to be the true sum.
  const B256 initial = masked ? t.arena.element() : real_sum;
  const size_t per_round = values_per_round(in);
  std::array<uint8_t, 32> key{};
  key[0] = static_cast<uint8_t>(seed);
  // Sized with room to spare: for n = 10, k = 4, d = 4 it covers 64 skip values and ten rounds,
  // while the proof carries 63 values and six rounds.
  OneTimePad pad = OneTimePad::expand(key, (plan.d << plan.k) + in.num_vars * per_round);
  Transcript prover = fresh_transcript(), verifier = fresh_transcript();
  Result<SumcheckResult> res = prove_sumcheck(in, prover, {}, nullptr, masked ? &pad : nullptr, initial, plan);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->skip_poly.size() + 1, plan.d << plan.k);
  EXPECT_EQ(res->round_polys.size(), in.num_vars - plan.k);
  test::VerifiedSumcheck v;
  ASSERT_TRUE(test::verify_skipped_sumcheck(verifier, initial, plan, per_round, *res, in.terms, masked, &v));
  // Turns the verifier's challenges into row weights, so the final values are recomputed from the
  // table's rows, independently of the prover.
  const SkipWeights point = finish_skipped_sumcheck(plan, v.point).value();
  for (size_t i = 0; i < in.sources.size(); ++i) {
    const std::vector<B256> rows = t.values(i);
    ASSERT_EQ(res->final_values[i], test::reference_skipped_value(rows, point)) << "source " << i;
  }
  // Both sides end in the same transcript state.
  EXPECT_EQ(prover.squeeze_challenge("after"), verifier.squeeze_challenge("after"));
}

TEST(SkippedSumcheck, TheVerifierAcceptsSkippedZerochecks) {
  for (bool masked : {false, true}) {
    for (const SkipPlan plan : {SkipPlan{4, 4, SkipLane::B8}, SkipPlan{4, 4, SkipLane::B16}, SkipPlan{5, 4, SkipLane::B16}}) {
      // Degree 4 matches plan.d. A product of four polynomials of degree at most 15 has degree at
      // most 60, so the 64 points of k = 4 determine it.
      const std::unique_ptr<Table> t = testing::random_table(10, 4, 300 + plan.k + int(plan.lane) + 2 * masked);
      prove_and_verify(*t, plan, masked, 1);
    }
    // Here the constraints hold and are grouped under roots, which the random tables do not have.
    const std::unique_ptr<Table> s = testing::satisfying_table(10, 400 + masked);
    prove_and_verify(*s, {4, 4, SkipLane::B16}, masked, 2);
  }
}

// The verifier is not a rubber stamp: one skip value changed, and the final
// claim no longer meets the composition.
TEST(SkippedSumcheck, AChangedSkipValueIsRejected) {
  const std::unique_ptr<Table> t = testing::satisfying_table(10, 5);
  test::add_vanishing_correction(t->input, t->arena);
  const SkipPlan plan{4, 4, SkipLane::B16};
  const B256 initial = test::reference_sum(t->input);
  Transcript prover = fresh_transcript();
  Result<SumcheckResult> res = prove_sumcheck(t->input, prover, {}, nullptr, nullptr, initial, plan);
  ASSERT_TRUE(res.ok());
  for (size_t i : {size_t{3}, size_t{40}}) {
    SumcheckResult changed = *res;
    // Adding one changes the value whatever it was. Each index starts from a fresh copy, so
    // exactly one value is wrong at a time.
    changed.skip_poly[i] = changed.skip_poly[i] + B256::one();
    Transcript verifier = fresh_transcript();
    EXPECT_FALSE(test::verify_skipped_sumcheck(verifier, initial, plan, values_per_round(t->input), changed,
                                               t->input.terms, false));
  }
}

TEST(SkippedSumcheck, ThreadCountsGiveIdenticalTranscripts) {
  const std::unique_ptr<Table> t = testing::satisfying_table(11, 9);
  test::add_vanishing_correction(t->input, t->arena);
  const SkipPlan plan{5, 4, SkipLane::B16};
  const B256 initial = test::reference_sum(t->input);
  auto run = [&](size_t threads) {
    return test::on_threads(threads, [&] {
      Transcript tr = fresh_transcript();
      Result<SumcheckResult> r = prove_sumcheck(t->input, tr, {}, nullptr, nullptr, initial, plan);
      // The non-fatal form is required, because the fatal one cannot be used in a lambda that
      // returns a value.
      EXPECT_TRUE(r.ok());
      // The squeezed challenge depends on everything absorbed before it, so it also covers the
      // rounds after the skip.
      return std::make_pair(r->skip_poly, tr.squeeze_challenge("after"));
    });
  };
  const auto one = run(1);
  // n = 11 and k = 5 make 64 blocks; 15 threads cannot share them evenly, unlike 2 and 8.
  for (size_t threads : {2u, 8u, 15u}) EXPECT_EQ(run(threads), one) << threads;
}

}  // namespace
}  // namespace morvat
