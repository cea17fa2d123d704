#include "commit/claim_chain.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "field/tower_basis.h"
#include "skip/skip_domain.h"
#include "skip/skip_weights.h"
#include "sumcheck/round_interpolation.h"

namespace morvat {
namespace {

B256 random_b256(std::mt19937_64& g) { return {{g(), g()}, {g(), g()}}; }

// Sum of coefficient times the wire's value over the terms.
B256 evaluate(std::span<const WireTerm> terms, const std::vector<B256>& wires) {
  B256 s{};
  for (const WireTerm& t : terms) s += t.coefficient * wires.at(t.index);
  return s;
}

// A direct simulation: random round polynomials consistent with their
// claims (the values at points 1 .. D are wires, point 0 is implied), the
// claim moved by interpolation at each challenge; the chain's linear form at
// the wire values is the final claim. With a skip, the first round sends d
// 2^k - 1 values over the skip domain, the block's first 2^k - 1 implied.
void simulate(const SkipPlan& plan, uint64_t rounds, uint64_t d, uint64_t seed) {
  std::mt19937_64 g(seed);
  // Wires 0 .. 2: the initial claim is a linear form in them.
  std::vector<B256> wires = {random_b256(g), random_b256(g), random_b256(g)};
  const std::vector<WireTerm> initial = {{0, 0, 0, random_b256(g)}, {0, 0, 2, random_b256(g)}};
  B256 claim = evaluate(initial, wires);
  std::vector<B256> challenges;
  const uint32_t first = 3;
  if (plan.skips()) {
    Result<SkipDomain> domain = SkipDomain::create(plan);
    ASSERT_TRUE(domain);
    const uint64_t block = uint64_t{1} << plan.k, points = plan.d * block;
    std::vector<B256> values(points);
    for (uint64_t i = 1; i < points; ++i) values[i] = random_b256(g);
    // The block's points sum to the claim.
    values[0] = claim;
    for (uint64_t i = 1; i < block; ++i) values[0] += values[i];
    for (uint64_t i = 1; i < points; ++i) wires.push_back(values[i]);
    const B256 r = random_b256(g);
    challenges.push_back(r);
    const std::vector<B256> w = skip_lagrange_weights(*domain, r);
    claim = B256{};
    for (uint64_t i = 0; i < points; ++i) claim += w[i] * values[i];
  }
  for (uint64_t i = 0; i < rounds; ++i) {
    std::vector<B256> values(d + 1);  // polynomial form
    for (uint64_t j = 1; j <= d; ++j) values[j] = random_b256(g);
    values[0] = claim + values[1];
    for (uint64_t j = 1; j <= d; ++j) wires.push_back(values[j]);
    std::vector<B256> tower(d + 1);
    for (uint64_t j = 0; j <= d; ++j) tower[j] = poly_to_tower(values[j]);
    const B256 r = random_b256(g);
    challenges.push_back(r);
    claim = eval_round_poly(tower, r);
  }
  Result<std::vector<RoundRecord>> records = skip_round_records(plan, challenges, d, first);
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), rounds + (plan.skips() ? 1 : 0));
  const std::vector<WireTerm> terms = chain_terms(initial, *records);
  EXPECT_EQ(evaluate(terms, wires), claim);
}

TEST(ClaimChain, LinearFormEqualsTheFinalClaim) {
  simulate(SkipPlan{}, 5, 3, 1);
  simulate(SkipPlan{}, 1, 1, 2);
  simulate(SkipPlan{}, 7, 15, 3);
  simulate(SkipPlan{1, 2, SkipLane::B8}, 4, 3, 4);
  simulate(SkipPlan{2, 3, SkipLane::B8}, 3, 2, 5);
  simulate(SkipPlan{3, 2, SkipLane::B16}, 2, 4, 6);
}

TEST(ClaimChain, RecordsAndEdges) {
  std::mt19937_64 g(7);
  const std::vector<B256> r = {random_b256(g), random_b256(g)};
  const std::vector<RoundRecord> recs = round_records(r, 2, 10);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].wires, (std::vector<uint32_t>{12, 13}));
  ASSERT_EQ(recs[0].weights.size(), 3u);
  // The Lagrange weights of one point sum to one.
  EXPECT_EQ(recs[0].weights[0] + recs[0].weights[1] + recs[0].weights[2], B256::one());
  // No rounds: the initial terms unchanged; no initial terms: round terms only.
  const std::vector<WireTerm> initial = {{0, 0, 4, random_b256(g)}};
  EXPECT_EQ(chain_terms(initial, {}), initial);
  EXPECT_EQ(chain_terms({}, recs).size(), 4u);
  // D = 1: each wire weighted (w1 + w0) P; with points 0 and 1 that is P.
  const std::vector<RoundRecord> one = round_records(std::span(r).first(1), 1, 0);
  const std::vector<WireTerm> t = chain_terms({}, one);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].coefficient, B256::one());
  // A skip with k = 1, d = 2: three wires, the first with weight 0 added.
  const SkipPlan plan{1, 2, SkipLane::B8};
  Result<std::vector<RoundRecord>> skip = skip_round_records(plan, std::span(r).first(1), 3, 0);
  ASSERT_TRUE(skip);
  ASSERT_EQ((*skip)[0].wires.size(), 3u);
  EXPECT_EQ((*skip)[0].implied, 1u);
  Result<std::vector<RoundRecord>> empty = skip_round_records(plan, {}, 3, 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Protocol error (outer): skipped zerocheck ended without its skip challenge");
}

}  // namespace
}  // namespace morvat
