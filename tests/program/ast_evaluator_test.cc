/*
 * Checks that constraint expressions evaluated from their node arena equal the same expressions
 * written out with field operations. Nodes go into the arena children first, some are marked as
 * roots, and AstEvaluator::create checks the arena before anything is evaluated. The evaluator
 * then takes current and next values and gives back each root, or one combination of them weighted
 * by alpha.
 */
#include "program/ast_evaluator.h"

#include <gtest/gtest.h>

#include <random>

#include "field/tower_basis.h"

namespace morvat {
namespace {

// Braced initialisers are evaluated left to right, so a seed fixes which draw lands in which word.
B256 random_b256(std::mt19937_64& rng) { return B256{{rng(), rng()}, {rng(), rng()}}; }

// Every node kind against the same expression written out with field
// operations; constants and scalars go in as tower form.
TEST(AstEvaluator, EveryNodeKind) {
  std::mt19937_64 rng(1);
  const B256 k = random_b256(rng), s = random_b256(rng), alpha = random_b256(rng);
  ConstraintAst ast;
  // The flag picks the row: a and c read cur[0] and cur[2], bn reads next[1].
  const uint32_t a = ast.intern_cell(0, false), bn = ast.intern_cell(1, true), c = ast.intern_cell(2, false);
  const uint32_t m = ast.push(AstNode::mul(a, bn));
  const uint32_t add = ast.push(AstNode::add(m, ast.push(AstNode::constant(poly_to_tower(k)))));
  const uint32_t sc = ast.push(AstNode::scale(add, poly_to_tower(s)));
  // c is listed twice and must be added twice.
  const uint32_t sum = ast.push(AstNode::sum({sc, c, c, a}));
  const uint32_t empty = ast.push(AstNode::sum({}));
  ast.intern_cell(5, false);  // unreachable and outside the given values: never read
  ast.add_root(sum);
  ast.add_root(m);
  ast.add_root(empty);
  const auto ev = AstEvaluator::create(ast);
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->num_roots(), 3u);

  std::vector<B256> cur(3), next(3);
  for (auto& x : cur) x = random_b256(rng);
  for (auto& x : next) x = random_b256(rng);
  const B256 mv = cur[0] * next[1];
  const B256 sumv = (mv + k) * s + cur[2] + cur[2] + cur[0];
  EXPECT_EQ(ev->evaluate_roots({cur, next}), (std::vector<B256>{sumv, mv, B256::zero()}));
  // The first root has weight 1 and the second alpha; the empty sum is zero and adds nothing.
  EXPECT_EQ(ev->evaluate_batched({cur, next}, alpha), sumv + alpha * mv);
}

TEST(AstEvaluator, RefusesAnUncheckedArenaAndShortValues) {
  ConstraintAst bad;
  // Node 0 names itself as both children, but a child needs a lower index than its node.
  bad.nodes.push_back(AstNode::add(0, 0));
  bad.roots = {0};
  const auto r = AstEvaluator::create(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Protocol error (constraint_ast): child does not precede its node");

  ConstraintAst ast;
  ast.add_root(ast.intern_cell(2, true));
  const auto ev = AstEvaluator::create(ast);
  ASSERT_TRUE(ev.ok());
  const std::vector<B256> three(3);
  // The only cell is number 2 of the next values, so an empty next is too short, while an empty
  // current row does no harm.
  EXPECT_THROW(ev->evaluate_roots({three, {}}), InternalFault);
  EXPECT_NO_THROW(ev->evaluate_roots({{}, three}));
}

}  // namespace
}  // namespace morvat
