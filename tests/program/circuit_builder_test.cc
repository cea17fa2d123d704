/*
 * Follows a CircuitBuilder from its first columns to the sealed ChipletCircuit. Columns are
 * declared first and return ranges; expressions are then built through handles into a shared node
 * arena, and buses, boundaries, fixed columns and members are added to the builder's lists. Some
 * errors made on the way are held back until finish(), which consumes the builder, checks the
 * parts in a fixed order and returns either the circuit or the first failure. Other misuse, such
 * as a bad index or mixed arenas, faults on the spot.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/internal_fault.h"
#include "program/circuit_builder.h"
#include "tests/support/fault_of.h"

namespace morvat {
namespace {

using test::fault_of;

// value() is taken unchecked, so rows has to be a power of two.
CircuitBuilder builder(uint64_t rows = 8) { return std::move(CircuitBuilder::create("toy", rows)).value(); }

template <class T>
std::string message(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().message();
}

std::vector<ExpanderEntryRecord> entries(const ChipletCircuit& c) {
  return c.definition.virtual_expander ? c.definition.virtual_expander->entry_list() : std::vector<ExpanderEntryRecord>{};
}

TEST(CircuitBuilder, RowCountMustBeAPowerOfTwo) {
  EXPECT_TRUE(CircuitBuilder::create("a", 1).ok());
  EXPECT_TRUE(CircuitBuilder::create("a", uint64_t{1} << 63).ok());
  // 0 is the easy one to miss, since the usual test rows & (rows - 1) == 0 would accept it.
  for (uint64_t rows : {uint64_t{0}, uint64_t{12}, uint64_t{3}, ~uint64_t{0}})
    EXPECT_EQ(message(CircuitBuilder::create("a", rows)), "Protocol error (circuit): num_rows must be a power of two");
}

TEST(CircuitBuilder, RunsOfOneTypeMergeIntoOneEntry) {
  CircuitBuilder b = builder();
  EXPECT_EQ(b.add_columns(3, ColumnType::B32), (ColRange{0, 3}));
  // Ranges are {start, count}: the second call continues at column 3, and as the type is
  // unchanged, both calls share one PassThrough entry of 5.
  EXPECT_EQ(b.add_columns(2, ColumnType::B32), (ColRange{3, 2}));
  EXPECT_EQ(b.add_columns(4, ColumnType::Bit), (ColRange{5, 4}));
  EXPECT_EQ(b.add_columns(1, ColumnType::B64), (ColRange{9, 1}));
  // One Bit column more than the physical ones keeps the expander: alias it.
  const ColRange alias = b.alias_columns(9, 1);
  EXPECT_EQ(alias, (ColRange{10, 1}));
  const Result<ChipletCircuit> c = std::move(b).finish();
  ASSERT_TRUE(c.ok()) << c.error().message();
  using K = EntryListKind;
  // In the last record the third field is a start, physical column 9, and not a count as in the
  // others. It adds a virtual column without a physical one, hence 11 against 10 at the end.
  const std::vector<ExpanderEntryRecord> expected = {{K::PassThrough, ColumnType::B32, 5, 5},
                                                     {K::ControlBits, ColumnType::Bit, 4, 4},
                                                     {K::PassThrough, ColumnType::B64, 1, 1},
                                                     {K::ReusedPassThrough, ColumnType::B64, 9, 1}};
  const std::vector<ExpanderEntryRecord> got = entries(*c);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].kind, expected[i].kind) << i;
    EXPECT_EQ(got[i].start_or_count, expected[i].start_or_count) << i;
    EXPECT_EQ(got[i].count, expected[i].count) << i;
    if (got[i].kind != K::ControlBits) {
      EXPECT_EQ(got[i].storage, expected[i].storage) << i;
    }
  }
  EXPECT_EQ(c->definition.num_columns, 11u);
  EXPECT_EQ(c->definition.column_layout.size(), 10u);
}

TEST(CircuitBuilder, ExpandedColumnsAndAliases) {
  CircuitBuilder b = builder();
  EXPECT_EQ(b.add_columns(2, ColumnType::B8), (ColRange{0, 2}));
  const Packed p = b.add_expanded_b32(1);
  // In order: first virtual column 2, 32 virtual columns, physical column 2, one word, 32 bits per
  // word. One physical column thus spreads over 32 Bit columns.
  EXPECT_EQ(p, (Packed{2, 32, 2, 1, 32}));
  EXPECT_EQ(p.bits(0), (ColRange{2, 32}));
  const Packed wide = b.add_expanded(2, ColumnType::B64);
  // This group starts at 2 + 32 = 34 and spans 2 * 64 = 128 columns, so word 1 begins at 34 + 64 =
  // 98 and asking for word 2 is a fault. The totals are 34 + 128 = 162 virtual and 2 + 1 + 2 = 5
  // physical columns.
  EXPECT_EQ(wide, (Packed{34, 128, 3, 2, 64}));
  EXPECT_EQ(wide.bits(1), (ColRange{98, 64}));
  EXPECT_EQ(fault_of([&] { (void)wide.bits(2); }), "Packed::bits out of range");
  EXPECT_EQ(b.num_virtual_columns(), 162u);
  EXPECT_EQ(b.num_physical_columns(), 5u);
  const Result<ChipletCircuit> c = std::move(b).finish();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->definition.num_columns, 162u);
  ASSERT_TRUE(c->definition.virtual_expander.has_value());
  EXPECT_EQ(c->definition.virtual_expander->num_physical, 5u);
  EXPECT_EQ(c->definition.virtual_column_layout[0], ColumnType::B8);
  EXPECT_EQ(c->definition.virtual_column_layout[2], ColumnType::Bit);

  CircuitBuilder a = builder();
  a.add_columns(2, ColumnType::B16);
  // An alias gets new virtual columns, 2 and 3, with the type of the physical ones it reads; no
  // storage is added.
  EXPECT_EQ(a.alias_columns(0, 2), (ColRange{2, 2}));
  EXPECT_EQ(a.num_physical_columns(), 2u);
  const Result<ChipletCircuit> ac = std::move(a).finish();
  ASSERT_TRUE(ac.ok());
  ASSERT_TRUE(ac->definition.virtual_expander.has_value());  // W (4) exceeds the physical count (2)
  EXPECT_EQ(ac->definition.virtual_column_layout, std::vector<ColumnType>(4, ColumnType::B16));
}

TEST(CircuitBuilder, PlainColumnsSealWithoutAnExpander) {
  CircuitBuilder b = builder();
  b.add_columns(2, ColumnType::Bit);
  b.add_columns(1, ColumnType::B128);
  const Result<ChipletCircuit> c = std::move(b).finish();
  ASSERT_TRUE(c.ok());
  // Virtual and physical columns match one to one here, so no expander is kept and both layouts
  // are equal.
  EXPECT_FALSE(c->definition.virtual_expander.has_value());
  EXPECT_EQ(c->definition.virtual_column_layout, (std::vector<ColumnType>{ColumnType::Bit, ColumnType::Bit, ColumnType::B128}));
  EXPECT_EQ(c->definition.column_layout, c->definition.virtual_column_layout);
  EXPECT_EQ(c->definition.num_columns, 3u);
  // The sealed circuit passes the chiplet-definition checks.
  const Result<ChipletDef> d = c->into_chiplet_def();
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->name, "toy");
}

TEST(CircuitBuilder, CellsAreInternedAndHandlesBuildNodes) {
  CircuitBuilder b = builder();
  b.add_columns(4, ColumnType::Bit);
  AstCell& ast = b.ast();
  // cell(2) means the current row. Asking for the same column and row again returns the existing
  // node, while the next row is a node of its own.
  const Expr x = ast.cell(2), again = ast.cell(2, false), next = ast.cell(2, true);
  EXPECT_EQ(x, again);
  EXPECT_NE(x.node(), next.node());
  // The bounds are start and end, end excluded; an end at or below the start gives an empty list,
  // not a fault.
  EXPECT_EQ(Expr::cells(ast, 1, 3), (std::vector<Expr>{ast.cell(1), ast.cell(2)}));
  EXPECT_TRUE(Expr::cells(ast, 3, 3).empty());
  EXPECT_TRUE(Expr::cells(ast, 3, 1).empty());
  // Counted after the cells exist, so the 5 new nodes are the Add, the scale, the product, the
  // constant one and the final sum. push_root adds a root, not a node.
  const uint64_t before = ast.num_nodes();
  const Expr both = x + next;
  const Expr scaled = x.scale(B256::t());
  const Expr e = both * scaled;
  const Expr s = ast.sum(std::vector<Expr>{e, x, ast.one()});
  ast.push_root(s, "label");
  EXPECT_EQ(ast.num_nodes(), before + 5);
  ast.with([&](const ConstraintAst& a) {
    EXPECT_EQ(a.nodes[e.node()], AstNode::mul(both.node(), scaled.node()));
    EXPECT_EQ(a.nodes[scaled.node()], AstNode::scale(x.node(), B256::t()));
    EXPECT_EQ(a.roots.back(), s.node());
    EXPECT_EQ(a.labels.back(), "label");
  });
  // with() holds the arena while its callback runs, so building a node inside it faults instead of
  // changing the nodes being read.
  EXPECT_EQ(fault_of([&] { ast.with([&](const ConstraintAst&) { ast.cell(0); }); }), "already borrowed");
  // The arena works again after the fault.
  EXPECT_EQ(ast.cell(0), ast.cell(0));
  CircuitBuilder other = builder();
  EXPECT_EQ(fault_of([&] { (void)(x + other.ast().cell(0)); }), "Expr of another circuit's arena");
  EXPECT_EQ(fault_of([] { (void)ColRange{4, 2}.at(2); }), "ColRange::at out of range");
  EXPECT_EQ((ColRange{4, 2}.at(1)), 5u);
}

TEST(CircuitBuilder, HandlesSurviveMovingTheBuilder) {
  CircuitBuilder b = builder();
  b.add_columns(1, ColumnType::Bit);
  const Expr x = b.ast().cell(0);
  CircuitBuilder moved = std::move(b);
  // x was made before the move. That its product counts as a root of moved shows that handles stay
  // tied to the arena and not to the builder object they came from.
  moved.ast().push_root(x * x);
  EXPECT_EQ(moved.ast().num_roots(), 1u);
}

TEST(BitPacking, WeightsAreTheTowerBasisBits) {
  CircuitBuilder b = builder();
  const ColRange bits = b.add_columns(64, ColumnType::Bit);
  const ColRange word = b.add_columns(1, ColumnType::B64);
  AstCell& ast = b.ast();
  const std::vector<Expr> all = Expr::cells(ast, bits);
  const Expr target = ast.cell(word.start);

  // Taken once the bits and the target exist, so that just the nodes bit_packing adds are counted:
  // the zero constant, 3 for each of 3 bits and the closing Add, 11 in all.
  const uint64_t nodes = ast.num_nodes();
  bit_packing(ast, target, std::span(all).first(3));
  EXPECT_EQ(ast.num_nodes(), nodes + 1 + 3 * 3 + 1);
  EXPECT_EQ(ast.num_roots(), 1u);
  ast.with([&](const ConstraintAst& a) {
    // Const(0), then per bit Const(2^i), Mul(bit, weight), Add(sum, product).
    EXPECT_EQ(a.nodes[nodes], AstNode::constant(B256::zero()));
    // With N = nodes, bit 0 uses N+1 to N+3, bit 1 N+4 to N+6 and bit 2 N+7 to N+9. Each Add takes
    // the previous sum at w - 1, except the first, which takes the zero constant at N.
    for (uint32_t i = 0; i < 3; ++i) {
      const uint32_t w = nodes + 1 + 3 * i;
      EXPECT_EQ(a.nodes[w], AstNode::constant(B256{{uint64_t{1} << i, 0}, {}}));
      EXPECT_EQ(a.nodes[w + 1], AstNode::mul(all[i].node(), w));
      EXPECT_EQ(a.nodes[w + 2], AstNode::add(i == 0 ? nodes : w - 1, w + 1));
    }
    // N+9 is the finished sum. In a field of characteristic two, adding it to the target gives
    // zero exactly when both are equal.
    EXPECT_EQ(a.nodes[a.roots[0]], AstNode::add(target.node(), nodes + 9));
  });

  bit_packing(ast, target, all);  // 64 bits pass
  std::vector<Expr> too_many = all;
  too_many.push_back(all[0]);
  EXPECT_EQ(fault_of([&] { bit_packing(ast, target, too_many); }), "bit_packing: bits length 65 exceeds 64-bit limit");

  // pack_bits reaches bit 127 of the low half, in the second word.
  std::vector<Expr> wide = all;
  // The same 64 cells twice give 128 inputs, which pack_bits takes although bit_packing stops at
  // 64. The last Add holds the product with the weight of bit 127, that is bit 63 of the second
  // word.
  wide.insert(wide.end(), all.begin(), all.end());
  const Expr packed = pack_bits(ast, wide);
  ast.with([&](const ConstraintAst& a) {
    const auto* top = a.nodes[packed.node()].get_if<AstNode::Add>();
    ASSERT_NE(top, nullptr);
    const auto* product = a.nodes[top->b].get_if<AstNode::Mul>();
    ASSERT_NE(product, nullptr);
    EXPECT_EQ(a.nodes[product->b], AstNode::constant(B256{{0, uint64_t{1} << 63}, {}}));
  });
  const Expr none = pack_bits(ast, {});
  ast.with([&](const ConstraintAst& a) { EXPECT_EQ(a.nodes[none.node()], AstNode::constant(B256::zero())); });
}

// A circuit that passes every check: 4 Bit columns, a Cadence selector on
// column 3, a Permutation endpoint clocked by the row index, a boundary on a
// public input.
CircuitBuilder passing() {
  CircuitBuilder b = builder(8);
  b.add_columns(4, ColumnType::Bit);
  // Values {1, 0} of period 2, repeated 4 times from row 0: 2 * 4 = 8 fills the height exactly,
  // with a one on rows 0, 2, 4 and 6. The ordered-bus cases further down rely on this count of 4.
  b.fixed_columns().push_back({{FixedShapeKind::Cadence{{B256::one(), B256::zero()}, 2, 4, 0}}, 3});
  PermutationCheck e{"bus", {}};
  e.spec.sources = {{{SourceKind::Column{0}}, "v"}, {{SourceKind::RowIndexLeBytes{1}}, "clk"}};
  e.spec.selector = 3;
  b.permutation_checks().push_back(e);
  // Row 7 is the last of the 8, and slot 0 is in range because one public input is declared next.
  b.boundary_constraints().push_back({{BoundaryTarget::PublicInput{0}}, 1, 7});
  b.set_num_public_inputs(1);
  return b;
}

ChipletDef member(std::string bus, BusKind kind = BusKind::Permutation) {
  ChipletDef d;
  PermutationCheck e{std::move(bus), {}};
  e.spec.kind = kind;
  e.spec.sources = {{{SourceKind::RowIndexByte{0}}, ""}};
  d.permutation_checks.push_back(e);
  return d;
}

// Each row starts from a fresh passing() builder, and rows with several faults fix the order of
// the checks: expander, clock and sources of each endpoint, selectors, boundaries, fixed columns,
// public input slots, namespaces, bus ids, ordered buses. A new check in finish() has to keep to
// this order or the messages here change.
TEST(CircuitBuilderFinish, ChecksRunInTheirOrder) {
  using Edit = std::function<void(CircuitBuilder&)>;
  const std::string circuit = "Protocol error (circuit): ";
  const std::string logup = "Protocol error (logup_bus): ";
  const char* kNoClock =
      "permutation bus lacks per-row clock stitching; give the Service an EmitRank slot, give a raw spec a "
      "RowIndexLeBytes or RowIndexByte source, or add a clock_waiver citing the AIR constraint that forces per-row "
      "uniqueness";
  const char* kWitness =
      "bus selector or clock phase reads a witness column; every selector, recv_selector and PhaseColumn must be "
      "None or a member of the table's fixed_columns";
  auto source = [](CircuitBuilder& b, const SourceKind& k) {
    b.permutation_checks()[0].spec.sources.emplace_back().kind = k;
  };
  struct Row {
    const char* name;
    Edit edit;
    std::string expected;
  };
  const Row rows[] = {
      {"passes", [](CircuitBuilder&) {}, "ok"},
      {"the expander's first error before everything", [&](CircuitBuilder& b) {
         // Asks for physical columns 3 and 4 where only 0 to 3 exist. The call itself does not
         // stop; the error surfaces in finish(), ahead of the boundary row that is also out of
         // range.
         b.alias_columns(3, 2);
         b.alias_columns(9, 1);
         b.boundary_constraints()[0].row_idx = 8;
       }, "Protocol error (virtual_expand): reuse_pass_through: range exceeds declared physical columns"},
      {"an expansion of a non-packed type", [](CircuitBuilder& b) { b.add_expanded(1, ColumnType::B128); },
       "Protocol error (virtual_expand): ExpandBits requires B8/B16/B32/B64"},
      {"clock before the sources", [&](CircuitBuilder& b) {
         b.permutation_checks()[0].spec.sources = {{{SourceKind::Column{9}}, ""}};
       }, logup + kNoClock},
      {"sources of an endpoint before the next endpoint's clock", [&](CircuitBuilder& b) {
         source(b, SourceKind{SourceKind::Column{4}});
         // The new endpoint has no sources and so no clock, yet the bad column of endpoint 0 is
         // reported: clock and sources are checked together per endpoint, not rule by rule over
         // the whole list.
         b.permutation_checks().push_back({"other", {}});
       }, circuit + "bus source column out of range"},
      {"sources before selectors", [&](CircuitBuilder& b) {
         source(b, SourceKind{SourceKind::PhaseColumn{4}});
         b.permutation_checks()[0].spec.selector = 2;
       }, circuit + "bus source column out of range"},
      {"selectors before boundaries", [](CircuitBuilder& b) {
         b.permutation_checks()[0].spec.selector = 2;
         b.boundary_constraints()[0].col_idx = 4;
       }, logup + kWitness},
      {"boundary column", [](CircuitBuilder& b) { b.boundary_constraints()[0].col_idx = 4; },
       circuit + "boundary constraint outside the trace"},
      {"boundary row before fixed columns", [](CircuitBuilder& b) {
         b.boundary_constraints()[0].row_idx = 8;
         // This would be a second pin on column 3, but row 8, one past the end, is reported first.
         b.fixed_columns().push_back({{FixedShapeKind::FirstRow{}}, 3});
       }, circuit + "boundary constraint outside the trace"},
      {"fixed columns with the height", [](CircuitBuilder& b) {
         // Starting at row 1, the 2 * 4 rows end at 9, past the height of 8. The missing public
         // input is the later fault.
         b.fixed_columns()[0].shape = {FixedShapeKind::Cadence{{B256::one(), B256::zero()}, 2, 4, 1}};
         b.set_num_public_inputs(0);
       }, "Protocol error (fixed_column): Cadence active range exceeds trace height"},
      {"public input slots", [](CircuitBuilder& b) {
         b.set_num_public_inputs(0);
         b.namespaces().push_back({"bus", 0, 0});
         b.permutation_checks()[0].bus_id = "bus::x";
       }, circuit + "boundary public input slot out of range"},
      {"namespace prefix on the circuit's own bus", [](CircuitBuilder& b) {
         b.namespaces().push_back({"ns", 0, 1});
         b.member_defs().push_back(member("ns::inside"));
         b.permutation_checks()[0].bus_id = "ns::own";
       }, circuit + "bus outside a namespace carries its prefix"},
      {"namespace prefix on a member outside its range", [](CircuitBuilder& b) {
         b.namespaces().push_back({"ns", 0, 1});
         b.member_defs().push_back(member("ns::inside"));
         b.member_defs().push_back(member("ns::outside"));
         // The space makes this id invalid too, but the prefix on the second member, outside the
         // namespace's range, is found earlier.
         b.permutation_checks()[0].bus_id = "a b";
       }, circuit + "bus outside a namespace carries its prefix"},
      {"members inside their namespace", [](CircuitBuilder& b) {
         b.namespaces().push_back({"ns", 0, 2});
         b.member_defs().push_back(member("ns::one"));
         b.member_defs().push_back(member("ns::two"));
         b.member_defs().push_back(member("nsx"));  // "ns" without "::" is no prefix
       }, "ok"},
      {"bus ids over members and own", [](CircuitBuilder& b) { b.member_defs().push_back(member("bus", BusKind::Lookup)); },
       logup + "bus_id has mixed BusKind across endpoints; all endpoints must agree on Permutation or Lookup"},
      {"bus ids before ordered buses", [](CircuitBuilder& b) {
         b.permutation_checks()[0].bus_id = "a b";
         b.permutation_checks()[0].spec.sources.push_back({{SourceKind::EmitRank{EmitSide::Request}}, ""});
         b.permutation_checks()[0].spec.sources.push_back({{SourceKind::EmitRank{EmitSide::Request}}, ""});
       }, logup + "bus_id has a non-graphic byte; bus ids must be graphic ASCII (0x21..=0x7E). A space, zero-width, "
                  "or homoglyph byte forges a visually identical second bus that balances on its own"},
      {"ordered buses of the circuit", [](CircuitBuilder& b) {
         b.permutation_checks()[0].spec.sources[1] = {{SourceKind::EmitRank{EmitSide::Request}}, ""};
         // Eight values suit the height of 8, so the pin itself is valid; its kind is what an
         // ordered bus selector may not have.
         b.fixed_columns()[0].shape = {FixedShapeKind::Dense{std::vector<B256>(8, B256::one())}};
       }, logup + "ordered bus selector must be None or pinned to Cadence, Segments, Periodic or Sparse"},
      {"balanced ordered bus with a member", [](CircuitBuilder& b) {
         b.permutation_checks()[0].spec.sources[1] = {{SourceKind::EmitRank{EmitSide::Request}}, ""};
         ChipletDef m = member("bus");
         m.permutation_checks[0].spec.sources = {{{SourceKind::Column{1}}, ""},
                                                 {{SourceKind::EmitRank{EmitSide::Service}}, ""}};
         m.permutation_checks[0].spec.selector = 0;
         // Four entries, as many as the ones in the circuit's Cadence, so requests and services
         // balance. The next case keeps a single entry, 1 against 4, and fails.
         m.fixed_columns.push_back({{FixedShapeKind::Sparse{{{0, B256::one()}, {2, B256::one()}, {4, B256::one()},
                                                               {6, B256::one()}}}}, 0});
         b.member_defs().push_back(m);
       }, "ok"},
      {"unbalanced ordered bus with a member", [](CircuitBuilder& b) {
         b.permutation_checks()[0].spec.sources[1] = {{SourceKind::EmitRank{EmitSide::Request}}, ""};
         ChipletDef m = member("bus");
         m.permutation_checks[0].spec.sources = {{{SourceKind::Column{1}}, ""},
                                                 {{SourceKind::EmitRank{EmitSide::Service}}, ""}};
         m.permutation_checks[0].spec.selector = 0;
         m.fixed_columns.push_back({{FixedShapeKind::Sparse{{{0, B256::one()}}}}, 0});
         b.member_defs().push_back(m);
       }, logup + "ordered bus sides emit different counts; the bus cannot balance"},
  };
  for (const Row& r : rows) {
    CircuitBuilder b = passing();
    r.edit(b);
    EXPECT_EQ(message(std::move(b).finish()), r.expected) << r.name;
  }
}

TEST(CircuitBuilderFinish, SealsEveryPart) {
  CircuitBuilder b = passing();
  AstCell& ast = b.ast();
  ast.push_root(ast.cell(0) * ast.cell(1, true));
  ChipletDef child;
  child.num_columns = 2;
  child.virtual_column_layout = {ColumnType::Bit, ColumnType::Bit};
  child.constraint_ast.add_root(child.constraint_ast.intern_cell(0, false));
  // Root offset 0 and column offset 2: the child's two columns end at 2 + 2 = 4, the circuit's
  // width, and its one root lines up with the one pushed above.
  b.add_inline_chiplet(child, 0, 2);
  b.member_defs().push_back(member("m"));
  PermutationCheckSpec coef;
  coef.kind = BusKind::Lookup;
  // A Lookup endpoint passes without a source, as the clock rule concerns Permutation buses. It
  // lands after the existing endpoint, under the id coef.
  b.add_coef_bus(coef);
  const Result<ChipletCircuit> c = std::move(b).finish();
  ASSERT_TRUE(c.ok()) << c.error().message();
  const ChipletDef& d = c->definition;
  EXPECT_EQ(d.name, "toy");
  EXPECT_EQ(d.num_columns, 4u);
  EXPECT_EQ(d.constraint_ast.roots.size(), 1u);
  ASSERT_EQ(d.permutation_checks.size(), 2u);
  EXPECT_EQ(d.permutation_checks[1].bus_id, "coef");
  EXPECT_EQ(d.boundary_constraints.size(), 1u);
  EXPECT_EQ(d.fixed_columns.size(), 1u);
  // Children stay beside the definition at this stage, and the child's root is not added to the
  // definition's; into_chiplet_def is what puts them in.
  EXPECT_TRUE(d.inline_chiplets.empty());
  EXPECT_EQ(c->inline_chiplets.size(), 1u);
  EXPECT_EQ(c->inline_chiplet_kernels, (std::vector<InlineKernelHint>{{0, 0, 2}}));
  EXPECT_EQ(c->member_defs.size(), 1u);
  EXPECT_EQ(c->num_public_inputs, 1u);
  // A chiplet definition takes Constant boundaries only.
  EXPECT_EQ(message(c->into_chiplet_def()),
            "Protocol error (boundary): chiplet boundaries must use BoundaryTarget::Constant");
}

}  // namespace
}  // namespace morvat
