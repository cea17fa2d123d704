/*
 * Tests a constraint expression graph stored as a flat array of nodes, where children are referred
 * to by index and roots name the constraints. Since a child has to sit before its node, one pass
 * over the array can replace recursion, and the degree, reachability and multiplication counts are
 * tested against graphs built that way. check_arena reports a broken order or a bad root as a
 * Status, while the walks throw InternalFault on a bad root. The remaining tests cover reuse of
 * cell nodes, a byte-range test on field values and the marking of flagged cells by column.
 */
#include "program/constraint_ast.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/internal_fault.h"

namespace morvat {
namespace {

// Fills the value from its lowest word upwards; omitted words are zero, so tower_value(5) is a
// small constant.
B256 tower_value(uint64_t lo0, uint64_t hi0 = 0, uint64_t lo1 = 0, uint64_t hi1 = 0) {
  return B256{{lo0, hi0}, {lo1, hi1}};
}

std::string protocol_message(const Status& e) {
  if (e.ok()) return "<none>";
  return e.error().message();
}

TEST(ConstraintAstArena, ChildMustPrecedeItsNode) {
  struct Case {
    std::vector<AstNode> nodes;
    std::vector<uint32_t> roots;
    const char* expected;  // nullptr: passes
  };
  // A child index must be strictly smaller than the node's own: add(0, 0) at index 0 fails by
  // naming itself, and mul(0, 1) at index 1 fails even though a valid cell follows it. In sum({0,
  // 0, 2}) only the last child is bad, so the whole list has to be checked. A sum without children
  // is accepted.
  const Case cases[] = {
      {{AstNode::add(0, 0)}, {0}, "Protocol error (constraint_ast): child does not precede its node"},
      {{AstNode::cell(0, false), AstNode::cell(1, false), AstNode::add(0, 1)}, {2}, nullptr},
      {{AstNode::cell(0, false), AstNode::mul(0, 1), AstNode::cell(1, false)},
       {1},
       "Protocol error (constraint_ast): child does not precede its node"},
      {{AstNode::cell(0, false), AstNode::scale(1, B256::one())},
       {1},
       "Protocol error (constraint_ast): child does not precede its node"},
      {{AstNode::cell(0, false), AstNode::sum({0, 0, 2})},
       {1},
       "Protocol error (constraint_ast): child does not precede its node"},
      {{AstNode::cell(0, false), AstNode::sum({})}, {1}, nullptr},
      // Root equal to the node count.
      {{AstNode::cell(0, false), AstNode::cell(1, true)}, {0, 2}, "Protocol error (constraint_ast): root outside the arena"},
      // Both faults: the arena order is checked first.
      {{AstNode::add(1, 1), AstNode::cell(0, false)}, {7}, "Protocol error (constraint_ast): child does not precede its node"},
      {{}, {}, nullptr},
      {{}, {0}, "Protocol error (constraint_ast): root outside the arena"},
  };
  for (const Case& c : cases) {
    ConstraintAst ast;
    ast.nodes = c.nodes;
    ast.roots = c.roots;
    const auto err = ast.check_arena();
    if (c.expected == nullptr) {
      EXPECT_TRUE(err.ok()) << protocol_message(err);
    } else {
      EXPECT_EQ(protocol_message(err), c.expected);
    }
  }
}

// The trailing numbers are the expected degrees: add and sum take the largest child degree, mul
// adds the two, scale keeps its child's, and constants and empty sums have 0. So abk has max(2, 0)
// = 2 and its square 2 + 2 = 4.
TEST(ConstraintAstDegree, FollowsTheNodeRules) {
  ConstraintAst ast;
  const uint32_t a = ast.intern_cell(0, false);         // 1
  const uint32_t b = ast.intern_cell(1, true);          // 1
  const uint32_t k = ast.push(AstNode::constant(tower_value(5)));  // 0
  const uint32_t ab = ast.push(AstNode::mul(a, b));                // 2
  const uint32_t abk = ast.push(AstNode::add(ab, k));              // 2
  const uint32_t sq = ast.push(AstNode::mul(abk, abk));            // 4
  const uint32_t sc = ast.push(AstNode::scale(sq, tower_value(3)));  // 4
  const uint32_t s = ast.push(AstNode::sum({a, sc, k}));           // 4
  const uint32_t empty = ast.push(AstNode::sum({}));               // 0
  const uint32_t kk = ast.push(AstNode::mul(k, k));                // 0

  EXPECT_EQ(ConstraintAst{}.degree(), 0u);
  struct Case {
    std::vector<uint32_t> roots;
    uint64_t degree;
  };
  // With several roots the result is the largest of their degrees, and with no roots it is 0.
  const Case cases[] = {
      {{}, 0}, {{a}, 1}, {{k}, 0}, {{ab}, 2}, {{abk}, 2}, {{sq}, 4}, {{sc}, 4}, {{s}, 4},
      {{empty}, 0}, {{kk}, 0}, {{a, ab, k}, 2}, {{empty, s}, 4},
  };
  for (const Case& c : cases) {
    ast.roots = c.roots;
    EXPECT_EQ(ast.degree(), c.degree);
  }
}

TEST(ConstraintAstDegree, DeepChainIsWalkedWithoutRecursion) {
  ConstraintAst ast;
  uint32_t node = ast.intern_cell(0, false);
  // Each addition sits on top of the previous one, so a recursive walk would need about 200000
  // stack frames. The interned cell is the same node on each pass, and the degree stays 1 until
  // the final multiplication makes it 2.
  for (int i = 0; i < 200000; ++i) node = ast.push(AstNode::add(node, ast.intern_cell(1, false)));
  const uint32_t top = ast.push(AstNode::mul(node, node));
  ast.add_root(top);
  EXPECT_EQ(ast.degree(), 2u);
  EXPECT_EQ(count_mul_nodes(ast), 1u);
}

TEST(ConstraintAstDegree, RepeatedSquaringSaturates) {
  ConstraintAst ast;
  uint32_t node = ast.intern_cell(0, false);
  // The degree doubles each time, so 64 squarings would already reach 2^64 and wrap to 0. The sum
  // must stick at UINT64_MAX instead.
  for (int i = 0; i < 70; ++i) node = ast.push(AstNode::mul(node, node));
  ast.add_root(node);
  EXPECT_EQ(ast.degree(), UINT64_MAX);
}

TEST(ConstraintAstCells, CellMapReusesNodes) {
  ConstraintAst ast;
  const uint32_t a = ast.intern_cell(3, false);
  const uint32_t b = ast.intern_cell(3, true);
  // The column alone is not the key: the same column with the other flag gets its own node.
  EXPECT_NE(a, b);
  EXPECT_EQ(ast.intern_cell(3, false), a);
  EXPECT_EQ(ast.intern_cell(3, true), b);
  EXPECT_EQ(ast.nodes.size(), 2u);
  ast.add_root(a, "first");
  ast.add_root(b);
  // Labels stay in step with the roots, so a root added without one still takes up an empty slot.
  ASSERT_EQ(ast.labels.size(), 2u);
  EXPECT_EQ(ast.labels[0], "first");
  EXPECT_FALSE(ast.labels[1].has_value());
}

TEST(ConstraintAstReachability, MaskAndMulCount) {
  ConstraintAst ast;
  const uint32_t a = ast.intern_cell(0, false);                      // 0
  const uint32_t b = ast.intern_cell(1, false);                      // 1
  const uint32_t dead_mul = ast.push(AstNode::mul(a, b));     // 2, unreachable
  const uint32_t m1 = ast.push(AstNode::mul(a, a));           // 3
  const uint32_t sc = ast.push(AstNode::scale(m1, B256::one()));  // 4
  const uint32_t m2 = ast.push(AstNode::mul(sc, b));          // 5
  const uint32_t c = ast.intern_cell(2, true);                       // 6, unreachable
  const uint32_t s = ast.push(AstNode::sum({m2, m1, m1}));    // 7
  (void)dead_mul;
  (void)c;
  ast.add_root(s);
  ast.add_root(m1);
  // One entry per node, in arena order. Node 3 is reached as a root, through the scale and twice
  // through the sum, yet counts as one multiplication; with node 5 that makes 2, and the
  // unreachable node 2 is left out.
  const std::vector<uint8_t> expected = {1, 1, 0, 1, 1, 1, 0, 1};
  EXPECT_EQ(ast_used_node_mask(ast), expected);
  EXPECT_EQ(count_mul_nodes(ast), 2u);

  ast.roots.clear();
  // Without roots the mask keeps the arena's length of 8 and is all zero.
  EXPECT_EQ(ast_used_node_mask(ast), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(count_mul_nodes(ast), 0u);
}

TEST(ConstraintAstReachability, MatchesForwardClosureOnRandomArenas) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 50; ++trial) {
    ConstraintAst ast;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      // Picks an index below i, which keeps children before their node. At i = 0 this would be a
      // remainder by zero, so the first node is forced to be a cell.
      const auto pick = [&] { return static_cast<uint32_t>(rng() % i); };
      const int kind = i == 0 ? 0 : static_cast<int>(rng() % 6);
      switch (kind) {
        case 0: ast.push(AstNode::cell(rng() % 4, rng() % 2)); break;
        case 1: ast.push(AstNode::constant(tower_value(rng() % 3))); break;
        case 2: ast.push(AstNode::add(pick(), pick())); break;
        case 3: ast.push(AstNode::mul(pick(), pick())); break;
        case 4: ast.push(AstNode::scale(pick(), tower_value(2))); break;
        default: {
          // Zero to three children, possibly repeated, so empty sums and shared nodes turn up as
          // well.
          std::vector<uint32_t> ch(rng() % 4);
          for (auto& x : ch) x = pick();
          ast.push(AstNode::sum(ch));
        }
      }
    }
    for (int r = 0; r < 3; ++r) ast.roots.push_back(static_cast<uint32_t>(rng() % n));
    // Reference: repeated forward passes until nothing changes.
    std::vector<uint8_t> ref(n, 0);
    for (uint32_t r : ast.roots) ref[r] = 1;
    // Repeats until a pass marks nothing new, so this reference result does not rely on children
    // preceding their nodes.
    for (bool changed = true; changed;) {
      changed = false;
      for (int i = 0; i < n; ++i) {
        if (!ref[i]) continue;
        ast.nodes[i].for_each_child([&](uint32_t c) {
          if (!ref[c]) ref[c] = 1, changed = true;
        });
      }
    }
    EXPECT_EQ(ast_used_node_mask(ast), ref);
    uint64_t muls = 0;
    for (int i = 0; i < n; ++i) muls += ref[i] && ast.nodes[i].is<AstNode::Mul>();
    EXPECT_EQ(count_mul_nodes(ast), muls);
  }
}

TEST(ConstraintAstReachability, RootOutsideTheArenaIsAFault) {
  ConstraintAst ast;
  ast.intern_cell(0, false);
  // With one node in the arena, index 1 is the first invalid root.
  ast.roots = {1};
  EXPECT_THROW(ast_used_node_mask(ast), InternalFault);
  EXPECT_THROW(ast.degree(), InternalFault);
}

TEST(ConstraintAstValues, FitsInByte) {
  struct Case {
    B256 value;
    bool fits;
  };
  // 0xff is the largest value that fits. The last three cases set one bit in each of the upper
  // words in turn, so a test of the low word alone would fail.
  const Case cases[] = {
      {tower_value(0), true},
      {tower_value(1), true},
      {tower_value(0xff), true},
      {tower_value(0x100), false},
      {tower_value(0, 1), false},
      {tower_value(0, 0, 1), false},
      {tower_value(0x12, 0, 0, uint64_t{1} << 63), false},
  };
  for (const Case& c : cases) EXPECT_EQ(fits_in_byte(c.value), c.fits);
}

TEST(ConstraintAstCells, NextRowMask) {
  const uint64_t width = 4;
  {
    const std::vector<AstNode> nodes = {AstNode::cell(3, true), AstNode::cell(1, false), AstNode::cell(1, false),
                                        AstNode::cell(0, true), AstNode::cell(0, false)};
    const auto marks = mark_ast_cells(nodes, width);
    ASSERT_TRUE(marks.ok());
    // Only cells with the flag set leave a mark, here columns 3 and 0. The later unflagged cell
    // for column 0 must not clear its mark.
    EXPECT_EQ(marks.value(), (std::vector<uint8_t>{1, 0, 0, 1}));
  }
  {
    // Column 4 is the first one outside a width of 4. It is rejected although its flag is false,
    // so the range check covers unflagged cells too.
    const std::vector<AstNode> nodes = {AstNode::cell(0, true), AstNode::cell(width, false)};
    const auto marks = mark_ast_cells(nodes, width);
    ASSERT_FALSE(marks.ok());
    EXPECT_EQ(marks.error().message(), "Protocol error (air): AST cell outside the virtual columns");
  }
  {
    const auto marks = mark_ast_cells({}, 0);
    ASSERT_TRUE(marks.ok());
    EXPECT_TRUE(marks.value().empty());
  }
}

}  // namespace
}  // namespace morvat
