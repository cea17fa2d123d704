/*
 * Pins down the exact bytes behind a chiplet fingerprint and which parts of a definition they
 * cover. The expected input is written by hand with a little-endian byte helper: label, column
 * types, root digests, then bus endpoints. Expression nodes are hashed bottom-up, so a parent's
 * digest is built from those of its operands. The later tests edit one sample definition and
 * compare against its unedited fingerprint, once for edits that must not matter and once for edits
 * that must.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/internal_fault.h"
#include "program/chiplet_fingerprint.h"
#include "tests/support/b3sum.h"
#include "tests/support/le_bytes.h"

namespace morvat {
namespace {

using Bytes = test::LeBytes;

Bytes label() {
  Bytes b;
  // 29 characters and a closing zero byte give the 30 bytes that open the hashed input.
  b.raw("morvat.chiplet.fingerprint.v2", 29).u8(0);
  return b;
}

TEST(ChipletFingerprint, EmptyTableHashesLabelLayoutAndZeroCounts) {
  ChipletDef d;
  d.virtual_column_layout = {ColumnType::Bit, ColumnType::B128};
  Bytes want = label();
  EXPECT_EQ(want.v.size(), 30u);
  // Column count 2, one type code per column (Bit 0, B128 5), then the counts of roots and
  // endpoints, both 0.
  want.u64(2).u8(0).u8(5).u64(0).u64(0);
  EXPECT_EQ(chiplet_fingerprint(d), want.hash());
  // The comparison above rests on the helper's own hash; where the b3sum tool is present, it
  // confirms the digest independently.
  if (test::have_b3sum()) {
    EXPECT_EQ(test::hex(chiplet_fingerprint(d)), test::b3sum_hex(want.v));
  }
}

TEST(ChipletFingerprint, BytesOfRootsAndEndpoints) {
  ChipletDef d;
  d.virtual_column_layout = {ColumnType::Bit, ColumnType::B32};
  const uint32_t cell = d.constraint_ast.intern_cell(1, true);
  d.constraint_ast.add_root(cell);
  PermutationCheck e{"ignored", {}};
  e.spec.kind = BusKind::Lookup;
  e.spec.sources = {{{SourceKind::Column{0}}, "a"}, {{SourceKind::RowIndexByte{2}}, ""},
                    {{SourceKind::Constant{(u128{3} << 64) | 4}}, "k"}};
  e.spec.selector = 1;
  d.permutation_checks = {e};

  // A root enters as the digest of its node, not as a node number: tag 0, column 1, next-row flag
  // 1.
  const Digest cell_digest = Bytes().u8(0x00).u32(1).u8(1).hash();
  Bytes want = label();
  want.u64(2).u8(0).u8(3).u64(1).digest(cell_digest);
  want.u64(1).u64(3);
  // Each source is a tag, its number and its label with the length in front. An empty label still
  // writes length 0, which keeps field borders unambiguous. The 128-bit constant goes in low half
  // first, 4 and then 3. The bus id is not written at all.
  want.u8(0x00).u64(0).u64(1).raw("a", 1);
  want.u8(0x04).u64(2).u64(0);
  want.u8(0x03).u64(4).u64(3).u64(1).raw("k", 1);
  want.u8(0x01).u64(1).u8(1);
  EXPECT_EQ(chiplet_fingerprint(d), want.hash());
}

TEST(ChipletFingerprint, NodeDigestsTrimConstantsAndShareSubtrees) {
  ConstraintAst a;
  const uint32_t one = a.push(AstNode::constant(B256::one()));
  B256 long_value;
  long_value.c1.lo = uint64_t{0xAB} << 32;  // last nonzero byte is byte 20
  const uint32_t wide = a.push(AstNode::constant(long_value));
  const uint32_t c = a.intern_cell(3, false);
  const uint32_t sum = a.push(AstNode::sum({c, c, wide}));
  const uint32_t scaled = a.push(AstNode::scale(sum, B256::one()));
  const uint32_t product = a.push(AstNode::mul(scaled, one));
  const uint32_t top = a.push(AstNode::add(product, product));
  a.add_root(one);
  a.add_root(top);

  // Trailing zeros are cut, but not below 16 bytes: the constant 1 keeps 15 of them, while the
  // wide value ends at its byte 20 and so takes 21 bytes.
  const Digest d_one = Bytes().u8(0x01).u8(1).raw(std::vector<uint8_t>(15, 0).data(), 15).hash();
  const auto lb = long_value.bytes();
  const Digest d_wide = Bytes().u8(0x01).raw(lb.data(), 21).hash();
  const Digest d_cell = Bytes().u8(0x00).u32(3).u8(0).hash();
  const Digest d_sum = Bytes().u8(0x05).u64(3).digest(d_cell).digest(d_cell).digest(d_wide).hash();
  const Digest d_scaled = Bytes().u8(0x04).u8(1).raw(std::vector<uint8_t>(15, 0).data(), 15).digest(d_sum).hash();
  const Digest d_product = Bytes().u8(0x03).digest(d_scaled).digest(d_one).hash();
  // top uses one node for both operands and its digest is written twice, so sharing a node in the
  // arena leaves no trace in the result.
  const Digest d_top = Bytes().u8(0x02).digest(d_product).digest(d_product).hash();
  EXPECT_EQ(root_range_digest(a, 0, 2, 0), Bytes().u64(2).digest(d_one).digest(d_top).hash());
  EXPECT_EQ(root_range_digest(a, 1, 1, 0), Bytes().u64(1).digest(d_top).hash());
  // An empty range right at the end is valid and hashes a count of 0. One root more has no digest,
  // and neither has a count of UINT64_MAX, although 1 + UINT64_MAX wraps to 0.
  EXPECT_EQ(root_range_digest(a, 2, 0, 0), Bytes().u64(0).hash());
  EXPECT_EQ(root_range_digest(a, 2, 1, 0), std::nullopt);
  EXPECT_EQ(root_range_digest(a, 1, UINT64_MAX, 0), std::nullopt);

  // Cells hash relative to the column base; below it there is no digest.
  EXPECT_EQ(root_range_digest(a, 0, 1, 3), root_range_digest(a, 0, 1, 0));  // a constant has no cell
  ConstraintAst shifted;
  shifted.add_root(shifted.intern_cell(10, true));
  ConstraintAst standalone;
  standalone.add_root(standalone.intern_cell(2, true));
  // 10 - 8 = 2, so roots placed at column 8 digest like the same roots standing alone. Base 11
  // lies above the cell and leaves it no relative column.
  EXPECT_EQ(root_range_digest(shifted, 0, 1, 8), root_range_digest(standalone, 0, 1, 0));
  EXPECT_EQ(root_range_digest(shifted, 0, 1, 11), std::nullopt);
  EXPECT_EQ(root_range_digest(a, 1, 1, 4), std::nullopt);  // the node above the cell has none either
}

ChipletDef sample() {
  ChipletDef d;
  d.name = "sample";
  d.num_columns = 3;
  d.column_layout = {ColumnType::B8, ColumnType::Bit};
  d.virtual_column_layout = {ColumnType::Bit, ColumnType::Bit, ColumnType::B8};
  ConstraintAst& a = d.constraint_ast;
  // Nodes are numbered as they are created: x 0, y 1, k 2, the product 3, the sum 4. Edits in the
  // next test address nodes by these numbers, so inserting one here would shift them.
  const uint32_t x = a.intern_cell(0, false), y = a.intern_cell(1, true);
  const uint32_t k = a.push(AstNode::constant(B256{{5, 0}, {}}));
  a.add_root(a.push(AstNode::mul(x, y)), "product");
  a.add_root(a.push(AstNode::add(x, k)), "sum");
  d.boundary_constraints.push_back({{BoundaryTarget::Constant{B256::one()}}, 0, 0});
  d.fixed_columns.push_back({{FixedShapeKind::FirstRow{}}, 2});
  PermutationCheck e{"bus", {}};
  e.spec.sources = {{{SourceKind::Column{2}}, "v"}, {{SourceKind::RowIndexLeBytes{2}}, "clk"}};
  e.spec.selector = 2;
  d.permutation_checks = {e};
  return d;
}

TEST(ChipletFingerprint, CoversTheConstraintSystemOnly) {
  using Edit = std::function<void(ChipletDef&)>;
  const Digest base = chiplet_fingerprint(sample());
  const std::pair<const char*, Edit> same[] = {
      {"name", [](ChipletDef& d) { d.name = "other"; }},
      {"num_columns", [](ChipletDef& d) { d.num_columns = 99; }},
      {"physical layout", [](ChipletDef& d) { d.column_layout = {ColumnType::B64}; }},
      {"boundaries", [](ChipletDef& d) { d.boundary_constraints.clear(); }},
      {"fixed columns", [](ChipletDef& d) { d.fixed_columns[0].shape = {FixedShapeKind::LastRow{}}; }},
      {"bus id", [](ChipletDef& d) { d.permutation_checks[0].bus_id = "renamed"; }},
      {"clock waiver", [](ChipletDef& d) { d.permutation_checks[0].spec.clock_waiver_reason = "see x"; }},
      {"recv selector", [](ChipletDef& d) { d.permutation_checks[0].spec.recv_selector = 1; }},
      {"root labels", [](ChipletDef& d) { d.constraint_ast.labels = {"a", std::nullopt}; }},
      {"inline chiplets", [](ChipletDef& d) {
         d.inline_chiplets.push_back(sample());
         d.inline_chiplet_kernels.push_back({0, 0, 0});
       }},
      // Node order does not matter, only structure.
      {"node order", [](ChipletDef& d) {
         ConstraintAst a;
         // Now k is 0, y 1, x 2, the sum 3 and the product 4, while the roots are still product,
         // then sum. Digests follow operands down to their contents, so the numbering drops out.
         const uint32_t k = a.push(AstNode::constant(B256{{5, 0}, {}}));
         const uint32_t y = a.intern_cell(1, true), x = a.intern_cell(0, false);
         const uint32_t s = a.push(AstNode::add(x, k));
         a.add_root(a.push(AstNode::mul(x, y)));
         a.add_root(s);
         d.constraint_ast = a;
       }},
      // With an expander its layout counts, and it equals the virtual layout here.
      {"same layout through an expander", [](ChipletDef& d) {
         // Two bits and one B8 passed through give Bit, Bit, B8 again. Clearing the stored layout
         // shows that the expander's is the one hashed.
         d.virtual_expander = *VirtualExpander{}.control_bits(2).pass_through(1, ColumnType::B8).finish();
         d.virtual_column_layout.clear();
       }},
  };
  for (const auto& [what, edit] : same) {
    ChipletDef d = sample();
    edit(d);
    EXPECT_EQ(chiplet_fingerprint(d), base) << what;
  }
  // Operand order counts even though multiplication gives the same value either way, because
  // operand digests are hashed in sequence. The changed source keeps its number 2, so there the
  // tag alone makes the difference.
  const std::pair<const char*, Edit> different[] = {
      {"a column type", [](ChipletDef& d) { d.virtual_column_layout[1] = ColumnType::B16; }},
      {"a constant", [](ChipletDef& d) { d.constraint_ast.nodes[2] = AstNode::constant(B256{{6, 0}, {}}); }},
      {"a next-row flag", [](ChipletDef& d) { d.constraint_ast.nodes[1] = AstNode::cell(1, false); }},
      {"root order", [](ChipletDef& d) { std::swap(d.constraint_ast.roots[0], d.constraint_ast.roots[1]); }},
      {"operand order", [](ChipletDef& d) { d.constraint_ast.nodes[3] = AstNode::mul(1, 0); }},
      {"the selector", [](ChipletDef& d) { d.permutation_checks[0].spec.selector.reset(); }},
      {"a source label", [](ChipletDef& d) { d.permutation_checks[0].spec.sources[0].challenge_label = "w"; }},
      {"a source", [](ChipletDef& d) { d.permutation_checks[0].spec.sources[1].kind = {SourceKind::RowIndexByte{2}}; }},
      {"the bus kind", [](ChipletDef& d) { d.permutation_checks[0].spec.kind = BusKind::Lookup; }},
      {"an endpoint more", [](ChipletDef& d) { d.permutation_checks.push_back(d.permutation_checks[0]); }},
      {"a root more", [](ChipletDef& d) { d.constraint_ast.add_root(0); }},
      {"the expander's layout", [](ChipletDef& d) {
         // The stored layout still reads Bit, Bit, B8, so a changed digest shows that the expander
         // wins when both are there.
         d.virtual_expander = *VirtualExpander{}.control_bits(3).finish();
       }},
  };
  for (const auto& [what, edit] : different) {
    ChipletDef d = sample();
    edit(d);
    EXPECT_NE(chiplet_fingerprint(d), base) << what;
  }
}

TEST(ChipletFingerprint, MainTableFormReadsTheVirtualLayout) {
  const ChipletDef d = sample();
  Program p;
  p.name = "main";
  p.virtual_column_layout = d.virtual_column_layout;
  p.constraint_ast = d.constraint_ast;
  p.permutation_checks = d.permutation_checks;
  p.num_columns = 3;
  EXPECT_EQ(chiplet_fingerprint(p), chiplet_fingerprint(d));
  // A main table's expander does not stand in for its layout.
  p.virtual_expander = *VirtualExpander{}.control_bits(1).finish();
  // The expander's single Bit column disagrees with the stored layout, so an equal digest shows it
  // was not consulted; for a chiplet definition it would have been.
  EXPECT_EQ(chiplet_fingerprint(p), chiplet_fingerprint(d));
}

}  // namespace
}  // namespace morvat
