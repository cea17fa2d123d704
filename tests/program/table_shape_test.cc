/*
 * Checks what TableShape::compute derives from a chiplet definition or a main Program, and which
 * error comes back when a definition breaks a rule. The tests build a small definition with the
 * helpers below, spoil or extend one part, then compare either the shape's fields or the exact
 * error text. Inputs with several faults at once pin the order of the checks: arena structure
 * first, then the degree bound, then the width, with the cell range and the term budget after the
 * width. The last test hands a finished shape to table_ring_switch_plan, which relies on the
 * shape's width and helper counts.
 */
#include "program/table_shape.h"

#include <gtest/gtest.h>

#include "program/lowering.h"

namespace morvat {
namespace {

using T = ColumnType;

// Maps success to a fixed marker, so a table of cases can hold passing and failing rows in one
// string column.
std::string error_text(const Result<TableShape>& r) { return r.ok() ? "<ok>" : r.error().message(); }

// A chiplet table over `width` virtual columns of one type, each its own
// physical column (no expander).
ChipletDef table_of(uint64_t width, ColumnType type = T::Bit) {
  // With no expander set, the physical and virtual layouts must be equally long, and num_columns
  // must match them. Tests that need a width fault overwrite num_columns afterwards and leave the
  // layouts alone.
  ChipletDef def;
  def.name = "t";
  def.num_columns = width;
  def.column_layout.assign(width, type);
  def.virtual_column_layout.assign(width, type);
  return def;
}

// A root that is the product of `degree` distinct cells.
void add_product_root(ConstraintAst& ast, uint64_t degree) {
  // Chains the cells to the left: degree 3 gives (c0 * c1) * c2, which is two mul nodes. The table
  // needs at least `degree` columns. A degree of 0 would still add cell 0 as a root, so callers
  // that want no constraint must skip the call.
  uint32_t node = ast.intern_cell(0, false);
  for (uint64_t i = 1; i < degree; ++i) node = ast.push(AstNode::mul(node, ast.intern_cell(i, false)));
  ast.add_root(node);
}

// All endpoints share one bus id, since these tests vary only the kind and the selectors. An unset
// selector is nullopt, which differs from selecting column 0.
PermutationCheck endpoint(BusKind kind, std::optional<uint64_t> selector = std::nullopt,
                          std::optional<uint64_t> recv_selector = std::nullopt) {
  PermutationCheck p;
  p.bus_id = "bus";
  p.spec.kind = kind;
  p.spec.selector = selector;
  p.spec.recv_selector = recv_selector;
  return p;
}

// Points at column 0, row 0, which exists in each table that uses it. Only the number of
// boundaries matters to the expected shapes.
BoundaryConstraint boundary() {
  BoundaryConstraint b{};
  b.col_idx = 0;
  b.row_idx = 0;
  return b;
}

TEST(TableShape, ArenaChecksComeFirstAndInOrder) {
  struct Case {
    std::vector<AstNode> nodes;
    std::vector<uint32_t> roots;
    uint64_t num_columns;
    const char* expected;
  };
  // Several rows carry more than one fault, and the expected text names the one that must win. In
  // the fourth row node 0 refers forward to node 1, root 5 does not exist, cell 9 is out of range
  // and the width is 3 instead of 4, yet the child order is what gets reported.
  const Case cases[] = {
      {{AstNode::add(0, 0)}, {0}, 4, "Protocol error (constraint_ast): child does not precede its node"},
      {{AstNode::cell(0, false), AstNode::cell(1, false), AstNode::add(0, 1)}, {2}, 4, "<ok>"},
      {{AstNode::cell(0, false)}, {1}, 4, "Protocol error (constraint_ast): root outside the arena"},
      // Arena faults win over every later check.
      {{AstNode::mul(1, 1), AstNode::cell(9, false)}, {5}, 3, "Protocol error (constraint_ast): child does not precede its node"},
      {{AstNode::cell(9, false)}, {1}, 3, "Protocol error (constraint_ast): root outside the arena"},
      // The width check before the cell check.
      {{AstNode::cell(9, false)}, {0}, 3, "Protocol error (air): num_columns does not match the virtual column layout"},
      {{AstNode::cell(4, true)}, {0}, 4, "Protocol error (air): AST cell outside the virtual columns"},
  };
  for (const Case& c : cases) {
    ChipletDef def = table_of(4);
    // The layouts stay four columns wide, so a case value of 3 is a width fault and 4 lets the
    // later cell check run.
    def.num_columns = c.num_columns;
    def.constraint_ast.nodes = c.nodes;
    def.constraint_ast.roots = c.roots;
    EXPECT_EQ(error_text(TableShape::compute(def)), c.expected);
  }
}

TEST(TableShape, DegreeBound) {
  // The shape's degree is one more than the arena's. A product of 14 cells gives 15, the largest
  // accepted value, and 15 cells give 16, which is refused.
  for (uint64_t degree : {14u, 15u}) {
    ChipletDef def = table_of(16);
    add_product_root(def.constraint_ast, degree);
    const auto shape = TableShape::compute(def);
    if (degree == 14) {
      ASSERT_TRUE(shape.ok()) << error_text(shape);
      EXPECT_EQ(shape->degree, 15u);
      EXPECT_EQ(shape->mul_nodes, 13u);
    } else {
      EXPECT_EQ(error_text(shape), "Protocol error (air): sumcheck degree exceeds the interpolation stack bound");
    }
  }
  // The degree bound is checked before the width.
  ChipletDef def = table_of(16);
  // Two faults at once: the degree comes to 16, and the width of 3 disagrees with 16 laid out
  // columns.
  add_product_root(def.constraint_ast, 15);
  def.num_columns = 3;
  EXPECT_EQ(error_text(TableShape::compute(def)),
            "Protocol error (air): sumcheck degree exceeds the interpolation stack bound");
  // A degree that saturates is still refused.
  ChipletDef squares = table_of(1);
  uint32_t node = squares.constraint_ast.intern_cell(0, false);
  // Each step squares the node and so doubles its degree, reaching 2^70 after 70 steps. Plain
  // 64-bit arithmetic would wrap that to 0 and let the table through, so the count has to stick at
  // a large value.
  for (int i = 0; i < 70; ++i) node = squares.constraint_ast.push(AstNode::mul(node, node));
  squares.constraint_ast.add_root(node);
  EXPECT_EQ(error_text(TableShape::compute(squares)),
            "Protocol error (air): sumcheck degree exceeds the interpolation stack bound");
}

// A 66-node arena of sumcheck degree 13 (a sum of 20 products to the 6th
// power) would
// lower to 64 million terms: refused before any proving, after the width.
TEST(TableShape, TermBudgetOfTheLowering) {
  // Builds (c0*c1 + c2*c3 + ...)^power over 2 * products distinct cells. Its degree is 2 * power,
  // and it expands to products^power terms, so a handful of nodes can stand for a huge polynomial.
  const auto power_of_sum = [](ChipletDef& def, uint32_t products, int power) {
    ConstraintAst& ast = def.constraint_ast;
    std::vector<uint32_t> terms;
    for (uint32_t i = 0; i < products; ++i)
      terms.push_back(ast.push(AstNode::mul(ast.intern_cell(2 * i, false), ast.intern_cell(2 * i + 1, false))));
    const uint32_t s = ast.push(AstNode::sum(terms));
    uint32_t p = s;
    for (int k = 1; k < power; ++k) p = ast.push(AstNode::mul(p, s));
    ast.add_root(p);
  };
  ChipletDef bomb = table_of(40);
  power_of_sum(bomb, 20, 6);
  // 40 cells, 20 products, one sum node and 5 further multiplications make 66 nodes. These two
  // asserts confirm that the arena is small and within the degree bound, so only the 20^6 =
  // 64,000,000 terms can cause the refusal.
  ASSERT_EQ(bomb.constraint_ast.nodes.size(), 66u);
  ASSERT_EQ(bomb.constraint_ast.degree(), 12u);
  EXPECT_EQ(error_text(TableShape::compute(bomb)),
            "Protocol error (air): constraints expand to more terms than the lowering allows");
  // With a wrong width as well, the width error must come out, which places the term count after
  // that check.
  bomb.num_columns = 3;
  EXPECT_EQ(error_text(TableShape::compute(bomb)),
            "Protocol error (air): num_columns does not match the virtual column layout");
  // At the budget itself: 32^4 = 2^20 terms pass.
  ChipletDef edge = table_of(64);
  power_of_sum(edge, 32, 4);
  ASSERT_EQ(lowered_term_count(edge.constraint_ast), kMaxLoweredTerms);
  EXPECT_TRUE(TableShape::compute(edge).ok()) << error_text(TableShape::compute(edge));
  // One more root of a single cell adds one term, giving 2^20 + 1. The budget is thus inclusive
  // and is summed over the roots.
  edge.constraint_ast.add_root(edge.constraint_ast.intern_cell(0, false));
  EXPECT_EQ(error_text(TableShape::compute(edge)),
            "Protocol error (air): constraints expand to more terms than the lowering allows");
}

TEST(TableShape, DegreeFloorsAndHelperSlots) {
  struct Case {
    uint64_t arena_degree;  // 0: no constraints
    size_t boundaries;
    std::vector<BusKind> endpoints;
    uint64_t degree;
    uint64_t slots;
  };
  const BusKind P = BusKind::Permutation, L = BusKind::Lookup;
  // The expected degree is the largest of three values: the arena degree plus 1, 2 if there is a
  // boundary, and 3 if there is a bus endpoint. So {1, 1, {P, L, P, P}} gives max(2, 2, 3) = 3.
  // Slots depend on that result, because Permutation endpoints pair up only from degree 4 on.
  const Case cases[] = {
      {0, 0, {}, 1, 0},
      {0, 1, {}, 2, 0},
      {1, 1, {}, 2, 0},
      {2, 1, {}, 3, 0},
      {1, 0, {P, P}, 3, 2},           // linear with buses: d = 3, one slot each
      {1, 1, {P, L, P, P}, 3, 4},
      {3, 0, {P, P}, 4, 1},           // d = 4: two Permutation endpoints share a slot
      {3, 0, {P, L, P, P}, 4, 3},     // {0 with 2}, {1}, {3}
      {5, 0, {P, P, P}, 6, 2},
  };
  for (const Case& c : cases) {
    ChipletDef def = table_of(8);
    if (c.arena_degree > 0) add_product_root(def.constraint_ast, c.arena_degree);
    def.boundary_constraints.assign(c.boundaries, boundary());
    for (BusKind k : c.endpoints) def.permutation_checks.push_back(endpoint(k));
    const auto shape = TableShape::compute(def);
    ASSERT_TRUE(shape.ok()) << error_text(shape);
    EXPECT_EQ(shape->degree, c.degree);
    EXPECT_EQ(shape->helper_slots, c.slots);
    // The plane count is 2 even without an endpoint; it is the slot count that drops to 0.
    EXPECT_EQ(shape->helper_planes, 2u);
    // compute sees only the definition, so these three come back as 0 in all the cases, whatever
    // the constraints and endpoints are.
    EXPECT_EQ(shape->num_vars, 0u);
    EXPECT_EQ(shape->mask_columns, 0u);
    EXPECT_EQ(shape->extra_claims, 0u);
  }
}

TEST(TableShape, HelperLanes) {
  struct Case {
    std::vector<PermutationCheck> endpoints;
    uint64_t lanes;
  };
  const BusKind P = BusKind::Permutation, L = BusKind::Lookup;
  // A paired slot takes 2 lanes, plus one if its second endpoint has a selector of either sort;
  // having both still adds just one. A single slot takes 1 lane, with or without a selector. In
  // the fifth row endpoints 0 and 2 pair up for 3 lanes, while the Lookup and the last Permutation
  // take 1 each.
  const Case cases[] = {
      {{endpoint(P), endpoint(P)}, 2},
      {{endpoint(P), endpoint(P, 1)}, 3},
      {{endpoint(P), endpoint(P, std::nullopt, 2)}, 3},
      {{endpoint(P, 1, 2), endpoint(P)}, 2},  // only the second endpoint counts
      {{endpoint(P), endpoint(L), endpoint(P, 1, 2), endpoint(P)}, 3 + 1 + 1},
      {{endpoint(L, 1)}, 1},
  };
  for (const Case& c : cases) {
    ChipletDef def = table_of(8);
    // Three factors give degree 4, the lowest at which endpoints pair. At degree 3 each endpoint
    // would sit alone and the selector cases would test nothing.
    add_product_root(def.constraint_ast, 3);
    def.permutation_checks = c.endpoints;
    const auto shape = TableShape::compute(def);
    ASSERT_TRUE(shape.ok()) << error_text(shape);
    EXPECT_EQ(shape->helper_lanes, c.lanes);
  }
}

TEST(TableShape, WideFlag) {
  // The flag turns on for a constant or scale factor that does not fit in one byte. 0xa7 fits and
  // 0x100 is the first value that does not. `high` has an empty lower half, so a test of the low
  // word alone would miss it.
  const B256 small = B256{{0xa7, 0}, {0, 0}};
  const B256 big = B256{{0x100, 0}, {0, 0}};
  const B256 high = B256{{0, 0}, {1, 0}};
  struct Case {
    std::vector<ColumnType> layout;
    std::vector<AstNode> nodes;
    bool wide;
  };
  // A cell sets the flag when its column is wider than Bit, so even B8 counts, although a
  // byte-sized constant does not. The column has to be read by a node: the last row has a B128
  // column and no cell, and stays false.
  const Case cases[] = {
      {{T::Bit, T::Bit},
       {AstNode::cell(0, false), AstNode::cell(1, true), AstNode::constant(B256::zero()), AstNode::constant(B256::one()),
        AstNode::scale(0, small), AstNode::constant(small)},
       false},
      {{T::Bit, T::B32}, {AstNode::cell(0, false), AstNode::cell(1, false)}, true},
      {{T::Bit, T::B8}, {AstNode::cell(1, true)}, true},
      {{T::Bit}, {AstNode::cell(0, false), AstNode::constant(big)}, true},
      {{T::Bit}, {AstNode::cell(0, false), AstNode::scale(0, high)}, true},
      {{T::B128}, {AstNode::constant(B256::one())}, false},  // an unread column
  };
  for (const Case& c : cases) {
    ChipletDef def = table_of(c.layout.size());
    def.column_layout = c.layout;
    def.virtual_column_layout = c.layout;
    def.constraint_ast.nodes = c.nodes;
    def.constraint_ast.roots = {0};  // the rest are unreachable but still count
    const auto shape = TableShape::compute(def);
    ASSERT_TRUE(shape.ok()) << error_text(shape);
    EXPECT_EQ(shape->wide, c.wide);
  }
}

TEST(TableShape, PlanFlags) {
  {
    // B128 columns are full width, so nothing is narrow, and without an expander plan_flag stays
    // off. The B32 block below changes only the first of these answers.
    ChipletDef def = table_of(2, T::B128);
    const auto shape = TableShape::compute(def);
    ASSERT_TRUE(shape.ok());
    EXPECT_FALSE(shape->narrow);
    EXPECT_FALSE(shape->plan_flag);
  }
  {
    ChipletDef def = table_of(2, T::B32);
    const auto shape = TableShape::compute(def);
    ASSERT_TRUE(shape.ok());
    EXPECT_TRUE(shape->narrow);
    EXPECT_FALSE(shape->plan_flag);
  }
  {
    // A chiplet's cells index its expander's layout.
    ChipletDef def;
    def.column_layout = {T::B8, T::B128};
    // One B8 column opens into 8 bit columns and the B128 column passes through, giving 8 + 1 = 9
    // virtual columns. virtual_column_layout is left empty here, and the chiplet is still
    // accepted.
    def.virtual_expander = VirtualExpander{}.expand_bits(1, T::B8).pass_through(1, T::B128);
    def.num_columns = 9;
    def.constraint_ast.add_root(def.constraint_ast.intern_cell(8, true));
    const auto shape = TableShape::compute(def);
    ASSERT_TRUE(shape.ok()) << error_text(shape);
    EXPECT_TRUE(shape->plan_flag);
    EXPECT_TRUE(shape->narrow);
    EXPECT_TRUE(shape->wide);  // column 8 is the B128 one
    EXPECT_EQ(shape->num_columns, 9u);
  }
}

TEST(TableShape, MainTableReadsItsVirtualColumnLayout) {
  Program p;
  p.column_layout = {T::B8};
  p.virtual_expander = VirtualExpander{}.expand_bits(1, T::B8);
  p.num_columns = 8;
  // Cell 7 is the last of the 8 expanded bits, so it is in range once the layout is filled in.
  p.constraint_ast.add_root(p.constraint_ast.intern_cell(7, false));
  // The main table's cells and width are checked against virtual_column_layout.
  EXPECT_EQ(error_text(TableShape::compute(p)),
            "Protocol error (air): num_columns does not match the virtual column layout");
  // Until this assignment the layout has length 0, which disagrees with num_columns = 8 even
  // though the expander yields 8 columns. A main table therefore has to carry both.
  p.virtual_column_layout.assign(8, T::Bit);
  const auto shape = TableShape::compute(p);
  ASSERT_TRUE(shape.ok()) << error_text(shape);
  EXPECT_FALSE(shape->wide);
  EXPECT_TRUE(shape->plan_flag);
}

TEST(TableShape, PlanErrorsPassThrough) {
  ChipletDef def;
  def.column_layout = {T::B8, T::B8};
  def.virtual_expander = VirtualExpander{}.expand_bits(1, T::B8);
  // 8 matches the expander's own width, so the width check passes and the failure comes from
  // building the plan: the expander covers one of the two physical columns.
  def.num_columns = 8;
  EXPECT_EQ(error_text(TableShape::compute(def)),
            "Protocol error (ring_switch_plan): expansion entries do not cover the physical column layout");
}

TEST(TableShape, MulNodesCountOnlyReachableProducts) {
  ChipletDef def = table_of(3);
  ConstraintAst& ast = def.constraint_ast;
  const uint32_t a = ast.intern_cell(0, false), b = ast.intern_cell(1, false), c = ast.intern_cell(2, false);
  ast.push(AstNode::mul(a, b));  // unreachable
  const uint32_t ab = ast.push(AstNode::mul(a, b));
  // The root is ab + ab * c, so ab is reached along two paths but counts once. Counting it per
  // use, or counting the unreachable copy, would give 3 instead of 2.
  ast.add_root(ast.push(AstNode::add(ab, ast.push(AstNode::mul(ab, c)))));
  const auto shape = TableShape::compute(def);
  ASSERT_TRUE(shape.ok());
  EXPECT_EQ(shape->mul_nodes, 2u);
  // The highest term is a * b * c, of degree 3, plus 1.
  EXPECT_EQ(shape->degree, 4u);
}

TEST(TableRingSwitchPlan, HelperColumnsAndZeroKnowledge) {
  ChipletDef def = table_of(4, T::B128);
  add_product_root(def.constraint_ast, 3);
  // Column 3 is the only one read with the flag set to true, and it is the only one marked in
  // cell_marks below. Columns 0 to 2 are read with false and stay 0.
  def.constraint_ast.add_root(def.constraint_ast.intern_cell(3, true));
  for (int i = 0; i < 3; ++i) def.permutation_checks.push_back(endpoint(BusKind::Permutation));
  const auto shape = TableShape::compute(def);
  ASSERT_TRUE(shape.ok()) << error_text(shape);
  ASSERT_EQ(shape->helper_slots, 2u);  // {0 with 1}, {2}
  for (bool zk : {false, true}) {
    const auto plan = table_ring_switch_plan(def, def.constraint_ast, shape.value(), zk);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    // Two slots times two planes make 4 helper polynomials. Zero knowledge is counted apart in
    // plan->zk and leaves this number alone.
    EXPECT_EQ(plan->helper_polys, 4u);
    EXPECT_EQ(plan->zk, zk ? 1u : 0u);
    EXPECT_EQ(plan->cell_marks, (std::vector<uint8_t>{0, 0, 0, 1}));
  }
  // Works on a copy with a reduced width. The definition still has four columns, so only the shape
  // can make cell 3 out of range.
  TableShape narrow_shape = shape.value();
  narrow_shape.num_columns = 3;  // the cells are marked over the shape's width
  const auto bad = table_ring_switch_plan(def, def.constraint_ast, narrow_shape, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Protocol error (air): AST cell outside the virtual columns");

  Program p;
  p.column_layout = {T::B128, T::B128};
  p.virtual_column_layout = p.column_layout;
  p.num_columns = 2;
  const auto main_shape = TableShape::compute(p);
  ASSERT_TRUE(main_shape.ok());
  const auto main_plan = table_ring_switch_plan(p, p.constraint_ast, main_shape.value(), true);
  ASSERT_TRUE(main_plan.ok());
  // Without bus endpoints there are no slots and hence no helper polynomials, even with zero
  // knowledge on.
  EXPECT_EQ(main_plan->helper_polys, 0u);
}

}  // namespace
}  // namespace morvat
