/*
 * Checks the security estimate of each protocol phase against counts worked out by hand. A phase's
 * bad events are counted and `draw_bits` turns the count into the bits left of a 256-bit
 * challenge, so 2^11 events leave 245. The helpers build small configurations, pools, table shapes
 * and bus endpoints. Most estimates are requested with a minimum of 0, which switches the phase
 * checks off so that the numbers can be read; the ordering test raises the minimum to see which
 * phase fails first.
 */
#include "commit/soundness_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvat {
namespace {

// The query counts are fixed; tests vary the required bits and zero knowledge, which decides
// whether an outer code estimate is present.
ProofConfig config(uint64_t min_bits, bool zk = false) {
  ProofConfig c;
  c.fold_arity_log = 2;
  c.early_stop_vars = 3;
  c.log_inv_rate = 1;
  c.num_queries = 100;
  c.outer_queries = 50;
  c.min_security_bits = min_bits;
  c.zero_knowledge = zk;
  return c;
}

// With the defaults, one claim layer and no block challenges, the batch draw has nothing to count
// and keeps its full 256 bits.
FoldPool pool_of(bool johnson, uint32_t a = 1, uint64_t layers = 1, uint64_t block = 0) {
  FoldPool p;
  p.params.johnson = johnson;
  p.params.log_inv_rate = a;
  p.params.max_vars = 12;
  p.claim_layer_count = layers;
  p.block_challenges = block;
  return p;
}

TableProofShape shape(uint64_t nv, uint64_t degree) {
  TableProofShape s;
  s.num_vars = nv;
  s.num_columns = 4;
  s.degree = degree;
  return s;
}

PermutationCheck endpoint(const std::string& id, BusKind kind, size_t columns) {
  PermutationCheck e;
  e.bus_id = id;
  e.spec.kind = kind;
  // One Columns source: a key of `columns` slots.
  BusSource src;
  std::vector<uint64_t> ids(columns);
  for (size_t i = 0; i < columns; ++i) ids[i] = i;
  src.kind = SourceKind::Columns{ids};
  e.spec.sources.push_back(src);
  return e;
}

TEST(SoundnessBudget, ListFactor) {
  EXPECT_EQ(johnson_list_factor(pool_of(false)), 1u);
  // With `johnson` set the factor is above 1 and grows with the rate parameter; it multiplies the
  // evaluation counts below, so 92 reappears there.
  EXPECT_EQ(johnson_list_factor(pool_of(true, 1)), 92u);
  EXPECT_EQ(johnson_list_factor(pool_of(true, 2)), 129u);
}

TEST(SoundnessBudget, PhaseCounts) {
  const TableProofShape s10 = shape(10, 3), s12 = shape(12, 4);
  const std::vector<PermutationCheck> e10 = {endpoint("look", BusKind::Lookup, 1), endpoint("perm", BusKind::Permutation, 1)};
  const std::vector<PermutationCheck> e12 = {endpoint("look", BusKind::Lookup, 3)};
  // The entries hold pointers to the shapes, so `s10` and `s12` must outlive the call.
  const SoundnessTable tables[] = {{&s10, 2, 1, e10}, {&s12, 5, 0, e12}};
  Result<SoundnessBudget> b = security_estimate(config(0), pool_of(false), tables);
  ASSERT_TRUE(b) << b.error().message();
  // Bus: max(2, 1) 2^10 + max(2, 2) 2^10 + max(2, 3) 2^12, plus 12 once for
  // the lookup bus (its largest table).
  const unsigned __int128 bus = 2 * 1024 + 2 * 1024 + 3 * 4096 + 12;
  EXPECT_EQ(b->bus_draw, draw_bits(256, bus));
  // The larger table decides: 5 + 12 = 17 against 2 + 10 = 12, and the two are not added.
  EXPECT_EQ(b->zerocheck_draw, draw_bits(256, 5 + 12));
  // Again a maximum, here of the degrees 3 and 4.
  EXPECT_EQ(b->sumcheck_round, draw_bits(256, 4));
  EXPECT_EQ(b->eval_batch_draw, 256u);  // no block challenges, one layer (V = 0), B128 only
  EXPECT_EQ(b->eval_sumcheck_round, 255u);
  // A skip round is reported as soon as one table skips, and is absent when none does.
  EXPECT_EQ(b->skip_round.has_value(), choose_skip(s10).skips() || choose_skip(s12).skips());
  EXPECT_FALSE(b->outer.has_value());
  // The batch challenge's top power: V = 1 adds L, V = 3 adds 5 L.
  for (auto [layers, extra] : {std::pair{uint64_t{2}, 1}, std::pair{uint64_t{4}, 5}}) {
    Result<SoundnessBudget> v = security_estimate(config(0), pool_of(true, 1, layers, 3), tables);
    ASSERT_TRUE(v);
    // The list factor multiplies the whole power: two layers give 92 * (3 + 1) = 368 and four give
    // 92 * (3 + 5) = 736.
    EXPECT_EQ(v->eval_batch_draw, draw_bits(256, 92 * (3 + extra)));
    EXPECT_EQ(v->eval_sumcheck_round, draw_bits(256, 2 * 92));
  }
}

TEST(SoundnessBudget, CountsSaturate) {
  // 2^130 does not fit a 128-bit count. The count must stop at its ceiling, leaving 256 - 128 =
  // 128 bits; wrapping round to a small number would report far more security than there is.
  const TableProofShape huge = shape(130, 3);
  const std::vector<PermutationCheck> e = {endpoint("perm", BusKind::Permutation, 3)};
  const SoundnessTable tables[] = {{&huge, 0, 0, e}};
  Result<SoundnessBudget> b = security_estimate(config(0), pool_of(true, 2), tables);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bus_draw, 128u);
}

TEST(SoundnessBudget, ChecksInOrder) {
  const TableProofShape s = shape(10, 3);
  const std::vector<PermutationCheck> e = {endpoint("perm", BusKind::Permutation, 1)};
  const SoundnessTable tables[] = {{&s, 2, 1, e}};
  // The table skips: its skip round (249 bits here) is checked first, then
  // the bus draw (2 2^10 = 2^11: 245 bits).
  ASSERT_TRUE(choose_skip(s).skips());
  Result<SoundnessBudget> b = security_estimate(config(250), pool_of(false), tables);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "Security too low (skip round): estimated 249 bits, but 250 required");
  // The skip round's 249 bits now meet the requirement exactly, and equality passes, so the bus
  // draw becomes the first failure.
  b = security_estimate(config(249), pool_of(false), tables);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "Security too low (bus draw): estimated 245 bits, but 249 required");
  // min_security_bits 0: no phase check, whatever the counts.
  EXPECT_TRUE(security_estimate(config(0), pool_of(true, 2, 1000, 40), tables));
  // No tables and no endpoints: every count 0 or 1 is 256 bits.
  Result<SoundnessBudget> empty = security_estimate(config(256), pool_of(false), {});
  ASSERT_FALSE(empty);  // the eval sumcheck's 2 draws leave 255 bits
  EXPECT_EQ(empty.error().message(), "Security too low (eval sumcheck round): estimated 255 bits, but 256 required");
  // A table without a shape is a broken invariant, not a pass.
  const SoundnessTable missing[] = {{&s, 2, 1, e}, {nullptr, 0, 0, {}}};
  EXPECT_EQ(security_estimate(config(0), pool_of(false), missing).error().message(), "Invariant violation: lp23");
}

TEST(SoundnessBudget, ZeroKnowledgeOuterCode) {
  TableProofShape s = shape(10, 3);
  s.mul_nodes = 4;
  const SoundnessTable tables[] = {{&s, 2, 1, {}}};
  Result<SoundnessBudget> b = security_estimate(config(0, true), pool_of(false), tables);
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE(b->outer.has_value());
  // Only presence and a positive value are asserted, so this test does not pin the outer code's
  // exact estimate.
  EXPECT_GT(*b->outer, 0u);
  ProofConfig none = config(0, true);
  // Zero outer queries are refused even though a minimum of 0 bits turns the phase checks off.
  none.outer_queries = 0;
  EXPECT_EQ(security_estimate(none, pool_of(false), tables).error().message(), "outer_queries cannot be zero");
}

}  // namespace
}  // namespace morvat
