/*
 * Checks which chiplet definitions are accepted and, for the refused ones, which message comes
 * first. A small valid definition is built, optionally given a child, then edited and passed to
 * ChipletDef::validate. The last test goes through ChipletCircuit::into_chiplet_def instead, which
 * joins a definition with the children kept beside it, adds the tiling check and fills in the
 * virtual layout. The expected results depend on the toy sizes of 2 roots and 4 columns, so
 * changing the base definition means recomputing the hints.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "program/chiplet_circuit.h"
#include "program/chiplet_def.h"

namespace morvat {
namespace {

// Folds success into the text "ok", so that one string comparison covers passing and failing rows
// alike.
std::string message(const Result<ChipletDef>& r) { return r.ok() ? "ok" : r.error().message(); }

// Four Bit columns seen through an expander of one ControlBits entry, two
// roots, one Permutation endpoint clocked by the row index and selected by a
// Periodic fixed column on column 3.
ChipletDef base_def() {
  ChipletDef d;
  d.name = "toy";
  d.num_columns = 4;
  d.column_layout = std::vector<ColumnType>(4, ColumnType::Bit);
  // finish() is dereferenced unchecked, so the entries have to be ones it accepts. The 4 control
  // bits match the 4 physical columns; virtual_column_layout stays empty because the width comes
  // from the expander.
  d.virtual_expander = *VirtualExpander{}.control_bits(4).finish();
  const uint32_t a = d.constraint_ast.intern_cell(0, false);
  const uint32_t b = d.constraint_ast.intern_cell(1, true);
  d.constraint_ast.add_root(d.constraint_ast.push(AstNode::mul(a, b)));
  d.constraint_ast.add_root(d.constraint_ast.push(AstNode::add(a, b)));
  d.boundary_constraints.push_back({{BoundaryTarget::Constant{B256::one()}}, 2, 0});
  d.fixed_columns.push_back({{FixedShapeKind::Periodic{{B256::one(), B256::zero()}, 2}}, 3});
  PermutationCheck e{"toy_bus", {}};
  e.spec.sources = {{{SourceKind::Column{0}}, "v"}, {{SourceKind::RowIndexLeBytes{4}}, "clk"}};
  // Has to name the column pinned above: a selector on an unpinned column is refused as a witness
  // column.
  e.spec.selector = 3;
  d.permutation_checks.push_back(e);
  return d;
}

// A one-root, two-column child placed at root 1 and column 2.
ChipletDef with_child(ChipletDef d, InlineKernelHint hint) {
  ChipletDef child;
  child.name = "child";
  child.num_columns = 2;
  child.virtual_column_layout = {ColumnType::Bit, ColumnType::Bit};
  child.constraint_ast.add_root(child.constraint_ast.intern_cell(0, false));
  // The hint's first number is the child's index, so the two lists grow together. With {0, 1, 2}
  // the child's one root ends at 1 + 1 = 2 and its two columns at 2 + 2 = 4, the exact size of the
  // parent.
  d.inline_chiplets.push_back(child);
  d.inline_chiplet_kernels.push_back(hint);
  return d;
}

TEST(ChipletDefValidate, AcceptsAndMovesThePartsUnchanged) {
  const ChipletDef d = with_child(base_def(), {0, 1, 2});
  const Result<ChipletDef> r = ChipletDef::validate(d);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->name, d.name);
  EXPECT_EQ(r->constraint_ast, d.constraint_ast);
  EXPECT_EQ(r->permutation_checks, d.permutation_checks);
  EXPECT_EQ(r->inline_chiplet_kernels, d.inline_chiplet_kernels);
  // The decoded virtual_column_layout stays as it came, even with an expander.
  EXPECT_TRUE(r->virtual_column_layout.empty());
}

// Each row edits a fresh copy of a passing definition. Rows that break several rules at once are
// the ones that fix the order of the checks, since a single failure is reported; without the extra
// edits they would no longer test the order.
TEST(ChipletDefValidate, ChecksInTheirOrder) {
  using Edit = std::function<void(ChipletDef&)>;
  const std::string fixed = "Protocol error (fixed_column): ";
  const std::string chiplet = "Protocol error (chiplet): ";
  const std::string boundary = "Protocol error (boundary): ";
  const std::string logup = "Protocol error (logup_bus): ";
  const char* kNoClock =
      "permutation bus lacks per-row clock stitching; give the Service an EmitRank slot, give a raw spec a "
      "RowIndexLeBytes or RowIndexByte source, or add a clock_waiver citing the AIR constraint that forces per-row "
      "uniqueness";
  const char* kWitness =
      "bus selector or clock phase reads a witness column; every selector, recv_selector and PhaseColumn must be "
      "None or a member of the table's fixed_columns";
  struct Row {
    const char* name;
    Edit edit;
    std::string expected;
  };
  const Row rows[] = {
      {"clock rules first", [](ChipletDef& d) {
         // Without the clock source there are three faults: no clock, an unpinned selector and a
         // boundary past the 4 columns. The clock message has to win.
         d.permutation_checks[0].spec.sources.pop_back();
         d.permutation_checks[0].spec.selector = 9;
         d.boundary_constraints[0].col_idx = 9;
       }, logup + kNoClock},
      {"selectors before boundaries", [](ChipletDef& d) {
         d.permutation_checks[0].spec.selector = 2;
         d.boundary_constraints[0].col_idx = 9;
       }, logup + kWitness},
      {"boundary column", [](ChipletDef& d) { d.boundary_constraints[0].col_idx = 4; },
       boundary + "chiplet boundary col_idx out of range"},
      {"boundary column before target", [](ChipletDef& d) {
         d.boundary_constraints[0] = {{BoundaryTarget::PublicInput{0}}, 4, 0};
       }, boundary + "chiplet boundary col_idx out of range"},
      {"boundary target", [](ChipletDef& d) {
         // Column 3 is the last valid one, so the target is the only thing wrong here, unlike in
         // the row above.
         d.boundary_constraints[0] = {{BoundaryTarget::PublicInput{0}}, 3, 0};
       }, boundary + "chiplet boundaries must use BoundaryTarget::Constant"},
      {"fixed column on the last column", [](ChipletDef& d) {
         d.fixed_columns.push_back({{FixedShapeKind::FirstRow{}}, 2});
       }, "ok"},
      {"fixed column at the width", [](ChipletDef& d) {
         d.fixed_columns.push_back({{FixedShapeKind::FirstRow{}}, 4});
       }, fixed + "col_idx out of range"},
      {"fixed shape without height", [](ChipletDef& d) {
         // One dense value passes because validate is given no trace height to hold its length
         // against.
         d.fixed_columns.push_back({{FixedShapeKind::Dense{{B256::one()}}}, 0});
       }, "ok"},
      {"fixed Bit test", [](ChipletDef& d) {
         d.fixed_columns.push_back({{FixedShapeKind::Dense{{B256{{2, 0}, {}}}}}, 0});
       }, fixed + "Bit fixed column value not in {0,1}"},
      {"duplicate pin", [](ChipletDef& d) {
         d.fixed_columns.push_back({{FixedShapeKind::Dense{{B256::one()}}}, 3});
       }, fixed + "duplicate pin on same column"},
      {"ordered buses", [](ChipletDef& d) {
         auto& sources = d.permutation_checks[0].spec.sources;
         // An EmitRank source also meets the clock rule, so replacing the row index does not make
         // the check stop there; the second copy is what fails.
         sources[1] = {{SourceKind::EmitRank{EmitSide::Service}}, ""};
         sources.push_back(sources[1]);
       }, logup + "ordered bus endpoint carries more than one EmitRank source"},
      {"width", [](ChipletDef& d) { d.num_columns = 5; },
       chiplet + "num_columns does not match the virtual column layout"},
      {"no tiling check", [](ChipletDef& d) { d.column_layout.push_back(ColumnType::B8); }, "ok"},
  };
  for (const Row& r : rows) {
    ChipletDef d = base_def();
    r.edit(d);
    EXPECT_EQ(message(ChipletDef::validate(d)), r.expected) << r.name;
  }
}

TEST(ChipletDefValidate, HintsInsideTheDefinition) {
  const std::string outside = "Protocol error (chiplet): inline kernel hint outside the snapshot";
  struct Row {
    InlineKernelHint hint;
    std::string expected;
  };
  // The parent has 2 roots and 4 columns, the child 1 and 2. Plain sums would let the last two
  // rows through: UINT64_MAX + 1 and UINT64_MAX - 1 + 2 both wrap to 0, which is within the
  // limits.
  const Row rows[] = {
      {{0, 1, 2}, "ok"},                       // fills the parent exactly
      {{0, 2, 2}, outside},                    // one root more
      {{0, 1, 3}, outside},                    // one column more
      {{1, 0, 0}, outside},                    // no such child
      {{0, UINT64_MAX, 0}, outside},           // the root end wraps
      {{0, 0, UINT64_MAX - 1}, outside},       // the column end wraps
  };
  for (const Row& r : rows)
    EXPECT_EQ(message(ChipletDef::validate(with_child(base_def(), r.hint))), r.expected)
        << r.hint.root_offset << " " << r.hint.column_offset;
}

TEST(ChipletCircuit, IntoChipletDefAddsTilingAndTheEffectiveLayout) {
  ChipletCircuit c;
  c.definition = base_def();
  const ChipletDef child = with_child(base_def(), {0, 1, 2}).inline_chiplets[0];
  c.inline_chiplets = {child};
  c.inline_chiplet_kernels = {{0, 1, 2}};
  const Result<ChipletDef> r = c.into_chiplet_def();
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The definition came with this layout empty. It is now the 4 Bit columns the expander yields,
  // whereas validate on its own leaves the field as it was.
  EXPECT_EQ(r->virtual_column_layout, std::vector<ColumnType>(4, ColumnType::Bit));
  EXPECT_EQ(r->inline_chiplets.size(), 1u);
  EXPECT_EQ(r->inline_chiplet_kernels, c.inline_chiplet_kernels);
  ASSERT_TRUE(r->virtual_expander.has_value());
  // The circuit is left intact.
  EXPECT_EQ(c.inline_chiplets.size(), 1u);
  EXPECT_TRUE(c.definition.inline_chiplets.empty());

  ChipletCircuit untiled = c;
  // ChipletDef::validate accepts this same extra physical column; into_chiplet_def is where the
  // expander's 4 columns are held against the 5 of the layout.
  untiled.definition.column_layout.push_back(ColumnType::B8);
  untiled.definition.num_columns = 5;  // the width check comes after tiling
  EXPECT_EQ(message(untiled.into_chiplet_def()), "Protocol error (chiplet): virtual_expander does not tile column_layout");

  // Without an expander the width is that of virtual_column_layout.
  ChipletCircuit plain = c;
  plain.definition.virtual_expander.reset();
  plain.definition.virtual_column_layout = std::vector<ColumnType>(4, ColumnType::Bit);
  EXPECT_TRUE(plain.into_chiplet_def().ok());
  plain.definition.num_columns = 5;
  EXPECT_EQ(message(plain.into_chiplet_def()),
            "Protocol error (chiplet): num_columns does not match the virtual column layout");
}

}  // namespace
}  // namespace morvat
