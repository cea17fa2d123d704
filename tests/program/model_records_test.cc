/*
 * Pins the numeric codes, sizes and guard exceptions of the records that describe a program. The
 * tests share no state: each builds its records by hand and compares what they report with literal
 * values, so renumbering an enum or reordering a variant's alternatives shows up here as a
 * failure. Larger cases walk a table or a list whose position is itself the expected code. Refused
 * input surfaces as an InternalFault exception, which the tests expect at the first value past
 * each limit.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "program/column_type.h"
#include "program/constraint_ast.h"
#include "program/fixed_column.h"
#include "program/instance.h"
#include "program/permutation_check.h"
#include "program/poly_variant.h"
#include "program/program.h"

namespace morvat {
namespace {

// The two ends of the range are the odd ones. Bit and B128 occupy 1 and 16 bytes per cell yet have
// a packed width of 0, and is_packed_type must be false exactly where that width is 0.
TEST(ColumnType, CodesWidthsAndNames) {
  struct Row {
    ColumnType type;
    uint8_t code;
    uint64_t bytes;
    uint64_t packed;
    const char* name;
  };
  const Row rows[] = {
      {ColumnType::Bit, 0, 1, 0, "Bit"},  {ColumnType::B8, 1, 1, 8, "B8"},
      {ColumnType::B16, 2, 2, 16, "B16"}, {ColumnType::B32, 3, 4, 32, "B32"},
      {ColumnType::B64, 4, 8, 64, "B64"}, {ColumnType::B128, 5, 16, 0, "B128"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(column_type_code(r.type), r.code);
    EXPECT_EQ(column_type_from_code(r.code), r.type);
    EXPECT_EQ(cell_bytes(r.type), r.bytes);
    EXPECT_EQ(packed_bits(r.type), r.packed);
    EXPECT_EQ(is_packed_type(r.type), r.packed != 0);
    EXPECT_STREQ(column_type_name(r.type), r.name);
  }
  // 6 is the first code after B128, so an unknown code must give an empty optional and not a cast
  // to an unnamed enumerator.
  EXPECT_FALSE(column_type_from_code(6).has_value());
  EXPECT_FALSE(column_type_from_code(255).has_value());
}

TEST(SourceKind, OrderWireCodesAndClasses) {
  struct Row {
    SourceKind kind;
    // Position of the alternative inside the variant. It is not interchangeable with the wire
    // code: Constant is 3 here and 4 on the wire, while RowIndexByte is 4 here and 3 on the wire.
    uint8_t order;
    uint8_t wire;
    bool clock;
    bool reads;
  };
  const Row rows[] = {
      {{SourceKind::Column{3}}, 0, 0, false, true},
      {{SourceKind::Columns{{1, 2}}}, 1, 1, false, true},
      {{SourceKind::RowIndexLeBytes{4}}, 2, 2, true, false},
      {{SourceKind::Constant{u128{5} << 100}}, 3, 4, false, false},
      {{SourceKind::RowIndexByte{1}}, 4, 3, true, false},
      {{SourceKind::PhaseColumn{7}}, 5, 5, false, true},
      {{SourceKind::EmitRank{EmitSide::Service}}, 6, 6, true, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(static_cast<uint8_t>(r.kind.tag()), r.order);
    EXPECT_EQ(r.kind.wire_code(), r.wire);
    EXPECT_EQ(r.kind.is_clock(), r.clock);
    EXPECT_EQ(r.kind.reads_columns(), r.reads);
  }
  PermutationCheckSpec sends;
  EXPECT_EQ(sends.kind, BusKind::Permutation);
  EXPECT_FALSE(sends.has_clock_source());
  // A source that reads a column leaves the answer false. One clock source anywhere in the list is
  // enough to turn it true, even after a plain column.
  sends.sources.push_back({{SourceKind::Column{0}}, "value"});
  EXPECT_FALSE(sends.has_clock_source());
  sends.sources.push_back({{SourceKind::RowIndexByte{0}}, ""});
  EXPECT_TRUE(sends.has_clock_source());
}

// The push order is the assertion, since each tag must equal its index. The groups start at 0 for
// ext_slice, 3 for packed_bit, 7 for BitSum, 9 for Gathered, 15 for Strided, 21 for Rotated, 27
// for column, 33 for column_next and 39 for packed_bit_next. Inserting a variant in the middle
// shifts every later tag.
TEST(PolyVariant, TagsCoverZeroToFortyTwo) {
  const ColumnType all[] = {ColumnType::Bit, ColumnType::B8,  ColumnType::B16,
                            ColumnType::B32, ColumnType::B64, ColumnType::B128};
  const ColumnType packed[] = {ColumnType::B8, ColumnType::B16, ColumnType::B32, ColumnType::B64};
  // Sixteen bytes hold one cell of the widest type, B128, so a cell count of 1 stays in bounds for
  // each type in the loops.
  uint8_t cell[16] = {};
  uint64_t index[2] = {0, 0};
  std::vector<PolyVariant> sources;
  sources.push_back(PolyVariant::ext_slice(nullptr, 0));
  sources.push_back(PolyVariant::ext_slice_next(nullptr, 0));
  sources.push_back(PolyVariant::eq(B256::one(), {B256::one()}));
  for (ColumnType t : packed) sources.push_back(PolyVariant::packed_bit(t, 0, cell, 1));
  sources.push_back(PolyVariant::BitSum{});
  sources.push_back(PolyVariant::last_row_affine(2, B256::one()));
  for (ColumnType t : all) sources.push_back(PolyVariant::Gathered{{t, cell, 1}, index, 2});
  for (ColumnType t : all) sources.push_back(PolyVariant::Strided{0, 1, 1, {t, cell, 1}});
  for (ColumnType t : all) sources.push_back(PolyVariant::Rotated{0, {t, cell, 1}});
  for (ColumnType t : all) sources.push_back(PolyVariant::column(t, cell, 1));
  for (ColumnType t : all) sources.push_back(PolyVariant::column_next(t, cell, 1));
  for (ColumnType t : packed) sources.push_back(PolyVariant::packed_bit_next(t, 1, cell, 1));
  ASSERT_EQ(sources.size(), 43u);
  for (size_t i = 0; i < sources.size(); ++i) EXPECT_EQ(sources[i].tag(), i);
  // A linear combination stands outside the dense numbering and reports all ones.
  EXPECT_EQ(PolyVariant::linear_combination({0}, {B256::one()}).tag(), 0xffffffffu);
}

TEST(PolyVariant, Lengths) {
  uint8_t cells[8] = {};
  uint64_t index[3] = {1, 0, 1};
  // An eq over n coordinates has 2^n entries: 5 give 32, and none give 1, not 0.
  EXPECT_EQ(PolyVariant::eq(B256::one(), std::vector<B256>(5)).len(), 32u);
  EXPECT_EQ(PolyVariant::eq(B256::one(), {}).len(), 1u);
  EXPECT_EQ(PolyVariant::last_row_affine(3, B256::zero()).len(), 8u);
  EXPECT_EQ(PolyVariant::last_row_affine(63, B256::zero()).len(), uint64_t{1} << 63);
  // 2^63 is the largest power of two a uint64_t holds, so an exponent of 64 has to throw; a plain
  // shift by 64 would be undefined behaviour.
  EXPECT_THROW(PolyVariant::last_row_affine(64, B256::zero()).len(), InternalFault);
  EXPECT_THROW(PolyVariant::eq(B256::one(), std::vector<B256>(64)).len(), InternalFault);
  EXPECT_EQ(PolyVariant(PolyVariant::BitSum{}).len(), 0u);
  EXPECT_EQ(PolyVariant(PolyVariant::BitSum{{{ColumnType::Bit, cells, 8}, {ColumnType::Bit, cells, 4}}}).len(), 8u);
  // Three indices into eight cells give length 3: a gathered column is as long as its index list.
  EXPECT_EQ(PolyVariant(PolyVariant::Gathered{{ColumnType::B8, cells, 8}, index, 3}).len(), 3u);
  EXPECT_EQ(PolyVariant(PolyVariant::Strided{1, 2, 3, {ColumnType::B8, cells, 8}}).len(), 3u);
  EXPECT_EQ(PolyVariant::column_next(ColumnType::B16, cells, 4).len(), 4u);
  EXPECT_EQ(PolyVariant::linear_combination({}, {}).len(), 0u);
}

TEST(PolyVariant, PackedBitNeedsAPackedCell) {
  uint8_t cells[16] = {};
  EXPECT_THROW(PolyVariant::packed_bit(ColumnType::B128, 0, cells, 1), InternalFault);
  EXPECT_THROW(PolyVariant::packed_bit(ColumnType::Bit, 0, cells, 1), InternalFault);
  // Bit positions start at 0, so 8 is one past the end of a B8 cell, while 63 is the last valid
  // position in a B64 cell.
  EXPECT_THROW(PolyVariant::packed_bit_next(ColumnType::B8, 8, cells, 1), InternalFault);
  EXPECT_NO_THROW(PolyVariant::packed_bit(ColumnType::B64, 63, cells, 1));
}

TEST(ModelRecords, TagsFollowTheBundleCodes) {
  const AstNode cell{AstNode::Cell{1, true}};
  const AstNode sum{AstNode::Sum{{0, 1}}};
  EXPECT_EQ(cell.tag(), AstNode::Tag::Cell);
  EXPECT_EQ(sum.tag(), AstNode::Tag::Sum);
  EXPECT_EQ(static_cast<uint32_t>(AstNode{AstNode::Scale{0, B256::one()}}.tag()), 4u);
  EXPECT_EQ(static_cast<uint8_t>(FixedShapeKind{FixedShapeKind::LastRow{}}.code()), 0u);
  EXPECT_EQ(static_cast<uint8_t>(FixedShapeKind{FixedShapeKind::FirstRow{}}.code()), 1u);
  EXPECT_EQ(static_cast<uint8_t>(FixedShapeKind{FixedShapeKind::Segments{}}.code()), 7u);
  BoundaryTarget t{BoundaryTarget::PublicInput{2}};
  EXPECT_TRUE(t.is_public_input());
  EXPECT_EQ(t.get_if<BoundaryTarget::PublicInput>()->index, 2u);
}

TEST(ModelRecords, EffectiveVirtualLayout) {
  ChipletDef def;
  def.virtual_column_layout = {ColumnType::B32};
  EXPECT_EQ(def.effective_virtual_layout().size(), 1u);
  VirtualExpander ex;
  ex.virtual_layout = std::vector<ColumnType>(8, ColumnType::Bit);
  // The expander's layout replaces the definition's own one. The result has 8 columns, where
  // appending would give 9.
  def.virtual_expander = ex;
  EXPECT_EQ(def.effective_virtual_layout().size(), 8u);
  Program p;
  // push_back copies def, so the expander has to be set before this line for the last layout check
  // to see 8 Bit columns.
  p.chiplet_defs.push_back(def);
  p.virtual_column_layout = {ColumnType::B8, ColumnType::B8};
  EXPECT_EQ(p.effective_virtual_layout().size(), 2u);
  EXPECT_EQ(p.chiplet_defs[0].effective_virtual_layout()[7], ColumnType::Bit);
  ConstraintAst ast;
  // Both fields of the key take part in the comparison. The same column with a different flag is a
  // separate cell and keeps its own node.
  ast.cell_map[CellKey{3, true}] = 0;
  ast.cell_map[CellKey{3, false}] = 1;
  EXPECT_EQ(ast.cell_map.size(), 2u);
  EXPECT_EQ(ast.cell_map.at(CellKey{3, true}), 0u);
}


TEST(Instance, RowCountMustBeAPowerOfTwo) {
  Instance i = Instance::create(8, {B256::one()});
  EXPECT_EQ(i.num_rows, 8u);
  EXPECT_EQ(i.public_inputs.size(), 1u);
  EXPECT_EQ(Instance::create(1, {}).num_rows, 1u);
  EXPECT_EQ(Instance::create(uint64_t{1} << 63, {}).num_rows, uint64_t{1} << 63);
  // Zero needs its own rejection, because the common n & (n - 1) test also yields 0 for it. The
  // last value has the top bit and the lowest bit set, which catches a check that looks at only
  // part of the word.
  for (uint64_t bad : {uint64_t{0}, uint64_t{3}, uint64_t{6}, (uint64_t{1} << 63) + 1}) {
    // A try block is used so that the message can be compared too. ADD_FAILURE runs only when
    // create returns normally.
    try {
      (void)Instance::create(bad, {});
      ADD_FAILURE() << bad;
    } catch (const InternalFault& f) {
      EXPECT_EQ(f.message(), "Program trace height must be power of 2");
    }
  }
}

}  // namespace
}  // namespace morvat
