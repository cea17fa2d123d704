// The outer rows of one table: the wire order and values, and the LogUp
// helper relation the bus wires state for honest claims.

#include <gtest/gtest.h>

#include <random>

#include "commit/outer/table_outer_rows.h"
#include "field/inverse.h"
#include "field/tower_basis.h"
#include "program/pair_bus_helpers.h"
#include "tests/support/kernel_reference.h"

namespace morvat {
namespace {

using test::random_b256;

BusSource src(SourceKind::Value v) { return {SourceKind{std::move(v)}, ""}; }

PermutationCheck lookup_endpoint(std::string id, std::vector<uint64_t> columns) {
  PermutationCheck e;
  e.bus_id = std::move(id);
  e.spec.kind = BusKind::Lookup;
  for (uint64_t c : columns) e.spec.sources.push_back(src(SourceKind::Column{c}));
  return e;
}

PermutationCheck perm_endpoint(std::string id, uint64_t column, std::optional<uint64_t> selector = std::nullopt,
                               std::optional<uint64_t> recv = std::nullopt) {
  PermutationCheck e;
  e.bus_id = std::move(id);
  e.spec.kind = BusKind::Permutation;
  e.spec.sources.push_back(src(SourceKind::Column{column}));
  e.spec.clock_waiver_reason = "see tests/tableprover/table_outer_rows_test.cc";
  e.spec.selector = selector;
  e.spec.recv_selector = recv;
  return e;
}

SkipWeights plain_point(std::mt19937_64& g, size_t n) {
  SkipWeights w;
  w.block_weights = {B256::one()};
  w.weight_sum = B256::one();
  for (size_t i = 0; i < n; ++i) w.rest.push_back(random_b256(g));
  return w;
}

B256 inverse(const B256& x) { return *b256_inverse(x); }

// The two planes whose combination plane0 + t plane1 is h.
void push_planes(std::vector<B256>& planes, const B256& h) {
  planes.push_back(B256::from_b128(h.c0));
  planes.push_back(B256::from_b128(h.c1));
}

TEST(TableOuterRows, MulWiresInArenaOrderOnlyWhenReachable) {
  std::mt19937_64 g(1);
  ConstraintAst ast;
  const uint32_t c0 = ast.push(AstNode::cell(0, false));
  const uint32_t c1 = ast.push(AstNode::cell(1, true));
  const uint32_t k = ast.push(AstNode::constant(poly_to_tower(random_b256(g))));
  const uint32_t dead = ast.push(AstNode::mul(c0, k));  // reachable from no root
  const uint32_t m1 = ast.push(AstNode::mul(c0, c1));
  const uint32_t s = ast.push(AstNode::scale(m1, poly_to_tower(random_b256(g))));
  const uint32_t empty = ast.push(AstNode::sum({}));
  const uint32_t sum = ast.push(AstNode::sum({s, k, empty}));
  const uint32_t m2 = ast.push(AstNode::mul(sum, c1));
  const uint32_t add = ast.push(AstNode::add(m2, c0));
  ast.add_root(add);
  ast.add_root(m1);
  (void)dead;

  const std::vector<B256> claims = {random_b256(g), random_b256(g)};
  const std::vector<B256> next = {random_b256(g), random_b256(g)};
  const BusChallenges bus{random_b256(g), random_b256(g), nullptr};
  Result<WipingVector<OuterWire>> wires =
      build_table_outer_rows(ast, {}, {}, {}, claims, next, {}, bus, plain_point(g, 3));
  ASSERT_TRUE(wires) << wires.error().message();
  ASSERT_EQ(wires->size(), 2u);
  const B256 kv = tower_to_poly(ast.nodes[k].get_if<AstNode::Const>()->value);
  const B256 sv = tower_to_poly(ast.nodes[s].get_if<AstNode::Scale>()->scalar);
  const B256 v_m1 = claims[0] * next[1];
  const B256 v_sum = sv * v_m1 + kv;
  EXPECT_EQ((*wires)[0], (OuterWire{claims[0], next[1], v_m1}));
  EXPECT_EQ((*wires)[1], (OuterWire{v_sum, next[1], v_sum * next[1]}));
  EXPECT_EQ(count_mul_nodes(ast), wires->size());
}

TEST(TableOuterRows, NoMulNodesAndNoSlotsGiveNoWires) {
  std::mt19937_64 g(2);
  ConstraintAst ast;
  ast.add_root(ast.push(AstNode::add(ast.push(AstNode::cell(0, false)), ast.push(AstNode::sum({})))));
  const std::vector<B256> claims = {random_b256(g)};
  Result<WipingVector<OuterWire>> wires =
      build_table_outer_rows(ast, {}, {}, {}, claims, claims, {}, BusChallenges{}, plain_point(g, 1));
  ASSERT_TRUE(wires);
  EXPECT_TRUE(wires->empty());
}

// Honest helper values: h = m_a / d_a (+ m_b / d_b). The slot wires then say
// z = m_a unpaired, and (h d_a + m_a) d_b = m_b d_a paired.
TEST(TableOuterRows, BusWiresStateTheHelperRelation) {
  std::mt19937_64 g(3);
  ConstraintAst ast;
  ast.add_root(ast.push(AstNode::cell(0, false)));
  std::vector<B256> claims;
  for (int i = 0; i < 6; ++i) claims.push_back(random_b256(g));
  const B256 gamma = random_b256(g);
  const B256 beta = random_b256(g);
  const BusChallenges bus{poly_to_tower(gamma), poly_to_tower(beta), nullptr};
  const SkipWeights point = plain_point(g, 4);

  const std::vector<PermutationCheck> endpoints = {
      lookup_endpoint("look", {1, 2}),
      perm_endpoint("p", 3),
      perm_endpoint("p", 4),
      perm_endpoint("q", 3),
      perm_endpoint("q", 2, 5, 0),
  };
  // Degree 4: the lookup alone, then (1, 2) and (3, 4) paired.
  const std::vector<HelperSlot> slots = pair_bus_helpers(endpoints, 4);
  ASSERT_EQ(slots.size(), 3u);

  // Independent denominators: gamma + sum of beta^k claim (+ the tag term,
  // taken from the first wire for the permutation endpoints).
  const B256 d_look = gamma + claims[1] + beta * claims[2];
  std::vector<B256> planes;
  const B256 h0 = inverse(d_look);  // multiplicity one
  push_planes(planes, h0);
  // Paired slots get any helper value first, to read the denominators back.
  push_planes(planes, random_b256(g));
  push_planes(planes, random_b256(g));
  Result<WipingVector<OuterWire>> probe =
      build_table_outer_rows(ast, endpoints, slots, {}, claims, claims, planes, bus, point);
  ASSERT_TRUE(probe) << probe.error().message();
  // 1 + 2 (no selector on the second) + 3 (a selector on the second).
  ASSERT_EQ(probe->size(), 6u);
  EXPECT_EQ((*probe)[0], (OuterWire{h0, d_look, B256::one()}));

  const B256 d1 = (*probe)[1].y, d2 = (*probe)[2].y, d3 = (*probe)[3].y, d4 = (*probe)[4].y;
  const B256 m4 = claims[5] + claims[0];  // selector + receive selector
  planes.resize(2);
  const B256 h1 = inverse(d1) + inverse(d2);
  const B256 h2 = inverse(d3) + m4 * inverse(d4);
  push_planes(planes, h1);
  push_planes(planes, h2);
  Result<WipingVector<OuterWire>> wires =
      build_table_outer_rows(ast, endpoints, slots, {}, claims, claims, planes, bus, point);
  ASSERT_TRUE(wires);
  for (const OuterWire& w : *wires) EXPECT_EQ(w.x * w.y, w.z);
  const auto& w = *wires;
  // Slot 1: (h, d1, h d1), then (h d1 + 1, d2, .) whose product is m_b d_a = d1.
  EXPECT_EQ(w[1].x, h1);
  EXPECT_EQ(w[2].x, w[1].z + B256::one());
  EXPECT_EQ(w[2].z, d1);
  // Slot 2: the third wire is (m_b, d_a, m_b d_a), equal to the second's product.
  EXPECT_EQ(w[5], (OuterWire{m4, d3, m4 * d3}));
  EXPECT_EQ(w[4].z, w[5].z);
}

TEST(TableOuterRows, PlaneClaimsTwoPerSlot) {
  std::mt19937_64 g(4);
  ConstraintAst ast;
  ast.add_root(ast.push(AstNode::cell(0, false)));
  const std::vector<B256> claims = {random_b256(g), random_b256(g)};
  const std::vector<PermutationCheck> endpoints = {lookup_endpoint("look", {1})};
  const std::vector<HelperSlot> slots = pair_bus_helpers(endpoints, 3);
  const std::vector<B256> planes = {random_b256(g)};
  Result<WipingVector<OuterWire>> wires =
      build_table_outer_rows(ast, endpoints, slots, {}, claims, claims, planes, BusChallenges{}, plain_point(g, 2));
  ASSERT_FALSE(wires);
  EXPECT_EQ(wires.error().message(), "Protocol error (outer): lp07");
  // An endpoint key outside the table's columns is the endpoint's error.
  const std::vector<PermutationCheck> wide = {lookup_endpoint("look", {7})};
  const std::vector<B256> two = {random_b256(g), random_b256(g)};
  Result<WipingVector<OuterWire>> out =
      build_table_outer_rows(ast, wide, slots, {}, claims, claims, two, BusChallenges{}, plain_point(g, 2));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "Protocol error (logup): bus spec column outside the table");
}

}  // namespace
}  // namespace morvat
