/*
 * Tests the integer arithmetic chiplet from its column layout up to the kernel that evaluates most
 * of its roots quickly. Rows are first computed with native integers, turned into cells and run
 * through the constraint definition, which must accept them and reject changed results. The kernel
 * is then held against sums taken from that same definition, on random cells and on real rows, so
 * the definition is the reference for everything after it. The kernel covers the 7w roots starting
 * at root 27, and this range must stay in step with the order in which the definition emits its
 * roots.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "chiplets/arith/arithmetic_chiplet.h"
#include "chiplets/arith/int_arith_kernel.h"
#include "chiplets/arith/int_arith_layout.h"
#include "field/dispatch.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "program/ast_evaluator.h"
#include "program/chiplet_catalog.h"
#include "program/chiplet_fingerprint.h"
#include "program/table_column_sources.h"
#include "tests/support/chiplet_rows.h"
#include "tests/support/int_arith_witness.h"
#include "tests/field/kernel_levels.h"
#include "tests/support/kernel_reference.h"

namespace morvat {
namespace {

using u128 = unsigned __int128;

// Valid for a failed result only. Protocol errors are joined with their component, so that the
// tables below can compare one string.
std::string error_text(const Result<IntArithmeticLayout>& r) {
  const auto* p = r.error().get_if<ProverError::Protocol>();
  return p ? std::string(p->component) + ": " + p->message : r.error().message();
}

TEST(IntArithmeticLayout, ArgumentErrorsInOrder) {
  struct Case {
    uint64_t w, rows, ops;
    const char* error;  // nullptr: succeeds
  };
  // Cases with several bad arguments fix the order of the checks: (48, 6, 9) breaks all three
  // rules and reports the width, (64, 6, 9) breaks two and reports the row count. Zero operations
  // are allowed, and so is a full table; the last case is one operation over at a count beyond 32
  // bits.
  const Case cases[] = {
      {32, 1, 1, nullptr},
      {64, 1, 1, nullptr},
      {48, 1, 1, "arithmetic: bit_width must be 32 or 64"},
      {48, 6, 9, "arithmetic: bit_width must be 32 or 64"},
      {0, 0, 0, "arithmetic: bit_width must be 32 or 64"},
      {32, 0, 0, "arithmetic: num_rows must be a power of 2"},
      {32, 6, 1, "arithmetic: num_rows must be a power of 2"},
      {64, 6, 9, "arithmetic: num_rows must be a power of 2"},
      {32, 8, 8, nullptr},
      {32, 8, 0, nullptr},
      {32, 8, 9, "arithmetic: op count exceeds num_rows"},
      {64, uint64_t{1} << 40, (uint64_t{1} << 40) + 1, "arithmetic: op count exceeds num_rows"},
  };
  for (const Case& c : cases) {
    const Result<IntArithmeticLayout> r = IntArithmeticLayout::compute(c.w, c.rows, c.ops);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.w << " " << c.rows << " " << c.ops;
    } else {
      ASSERT_FALSE(r.ok()) << c.w << " " << c.rows << " " << c.ops;
      EXPECT_EQ(error_text(r), c.error);
    }
  }
}

TEST(IntArithmeticLayout, ColumnNumbersForBothWidths) {
  // Four groups of 64 bit columns come first, for a, b, the result and the carries. The packed
  // values follow at 256 to 259, then the opcode, the active bit and six operation flags, which
  // makes 4 * 64 + 12 = 268.
  const IntArithmeticLayout l64 = *IntArithmeticLayout::compute(64, 1, 1);
  EXPECT_EQ(l64.val_b_bits, 64u);
  EXPECT_EQ(l64.val_res_bits, 128u);
  EXPECT_EQ(l64.carry_bits, 192u);
  EXPECT_EQ(l64.val_a, 256u);
  EXPECT_EQ(l64.carry, 259u);
  EXPECT_EQ(l64.opcode, 260u);
  EXPECT_EQ(l64.active, 261u);
  EXPECT_EQ(l64.is_add, 262u);
  EXPECT_EQ(l64.is_lt, 267u);
  EXPECT_EQ(l64.num_virtual_columns, 268u);
  // The 4w bit columns are virtual. The table stores the four packed values, the opcode and seven
  // bits.
  EXPECT_EQ(l64.num_columns, 12u);
  const std::vector<ColumnType> t64 = {ColumnType::B64, ColumnType::B64, ColumnType::B64, ColumnType::B64,
                                       ColumnType::B32, ColumnType::Bit, ColumnType::Bit, ColumnType::Bit,
                                       ColumnType::Bit, ColumnType::Bit, ColumnType::Bit, ColumnType::Bit};
  EXPECT_EQ(l64.column_layout, t64);
  // 4 * 8 bytes of values, 4 of opcode and one for each of the seven bits make 43; at width 32 it
  // is 4 * 4 + 4 + 7 = 27.
  EXPECT_EQ(l64.virtual_expander.row_bytes, 43u);
  EXPECT_EQ(l64.link_name, "int_arith_link");

  const IntArithmeticLayout l32 = *IntArithmeticLayout::compute(32, 8, 3);
  EXPECT_EQ(l32.val_a, 128u);
  EXPECT_EQ(l32.opcode, 132u);
  EXPECT_EQ(l32.active, 133u);
  EXPECT_EQ(l32.is_add, 134u);
  EXPECT_EQ(l32.num_virtual_columns, 140u);
  EXPECT_EQ(l32.virtual_expander.row_bytes, 27u);
  EXPECT_EQ(l32.num_rows, 8u);
  EXPECT_EQ(l32.op_count, 3u);
  EXPECT_EQ(l32.column_layout[0], ColumnType::B32);
  EXPECT_EQ(physical_column_layout(l32), l32.column_layout);

  // The virtual layout: 4w bits, the four values, the opcode, seven bits.
  const std::vector<ColumnType>& v = l32.virtual_expander.virtual_layout;
  ASSERT_EQ(v.size(), 140u);
  for (size_t c = 0; c < 128; ++c) EXPECT_EQ(v[c], ColumnType::Bit);
  for (size_t c = 128; c < 133; ++c) EXPECT_EQ(v[c], ColumnType::B32);
  for (size_t c = 133; c < 140; ++c) EXPECT_EQ(v[c], ColumnType::Bit);
  EXPECT_EQ(l32.virtual_expander.num_physical, 12u);
}

// Unwraps both results, so the width must be 32 or 64 and ops at most 1024.
ChipletDef definition(uint64_t w, uint64_t ops = 1) {
  return std::move(ArithmeticChiplet::chiplet_def(*IntArithmeticLayout::compute(w, 1024, ops))).value();
}

TEST(ArithmeticChiplet, DefinitionCountsAndLabels) {
  struct Case {
    uint64_t w, nodes, roots;
  };
  // The root counts are 7w + 28: 27 roots before the kernel's range, 7w inside it and one after
  // it.
  for (const Case c : {Case{32, 1471, 252}, Case{64, 2879, 476}}) {
    const ChipletDef d = definition(c.w);
    EXPECT_EQ(d.name, "ArithmeticChiplet");
    EXPECT_EQ(d.constraint_ast.nodes.size(), c.nodes);
    ASSERT_EQ(d.constraint_ast.roots.size(), c.roots);
    ASSERT_EQ(d.constraint_ast.labels.size(), c.roots);
    for (size_t r = 0; r < c.roots; ++r) {
      const std::optional<std::string>& label = d.constraint_ast.labels[r];
      // The kernel finds its roots by position, not by label. Its range starts at 27, where the
      // zero_when roots begin, so a root added or moved ahead of that point would shift the kernel
      // onto the wrong roots.
      if (r < 6)
        EXPECT_EQ(label, "boolean") << r;
      else if (r < 27)
        EXPECT_FALSE(label.has_value()) << r;
      else
        EXPECT_EQ(label, "zero_when") << r;
    }
    EXPECT_EQ(d.num_columns, 4 * c.w + 12);
    EXPECT_EQ(d.column_layout.size(), 12u);
    EXPECT_EQ(d.virtual_column_layout.size(), 4 * c.w + 12);
    EXPECT_TRUE(d.boundary_constraints.empty());
    EXPECT_TRUE(d.inline_chiplets.empty());
    ASSERT_TRUE(d.virtual_expander.has_value());
    EXPECT_EQ(d.virtual_expander->entries.size(), 4u);
    EXPECT_EQ(d.constraint_ast.degree(), 3u);

    // Const(1): ONE, bit 0's weight in each packing, one per borrow rule.
    size_t ones = 0, zeros = 0;
    for (const AstNode& n : d.constraint_ast.nodes)
      if (const auto* k = n.get_if<AstNode::Const>()) {
        ones += k->value == B256::one();
        zeros += k->value.is_zero();
      }
    EXPECT_EQ(ones, 5 + c.w);
    EXPECT_EQ(zeros, 4u);
    EXPECT_TRUE(d.constraint_ast.nodes[0].get_if<AstNode::Const>() != nullptr);
    // Node 0 is a constant, so the cell of column col is node col + 1, and each of these cells
    // reads the current row.
    for (uint64_t col = 0; col < 4 * c.w + 12; ++col) {
      const auto* cell = d.constraint_ast.nodes[col + 1].get_if<AstNode::Cell>();
      ASSERT_NE(cell, nullptr);
      EXPECT_EQ(cell->column, col);
      EXPECT_FALSE(cell->next_row);
    }
  }
}

TEST(ArithmeticChiplet, EndpointAndPin) {
  const ChipletDef d = definition(32, 5);
  ASSERT_EQ(d.permutation_checks.size(), 1u);
  const PermutationCheck& e = d.permutation_checks[0];
  EXPECT_EQ(e.bus_id, "int_arith_link");
  EXPECT_EQ(e.spec.kind, BusKind::Permutation);
  ASSERT_EQ(e.spec.sources.size(), 5u);
  const char* labels[] = {"zorna_val_a", "zorna_val_b", "zorna_val_res", "zorna_opcode", "zorna_emit_rank"};
  // The packed a, b and result and the opcode at width 32. Column 131, the packed carry, is
  // skipped: it serves the row's own constraints and is not sent over the bus.
  const uint64_t columns[] = {128, 129, 130, 132};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(e.spec.sources[i].challenge_label, labels[i]);
  for (size_t i = 0; i < 4; ++i) {
    const auto* c = e.spec.sources[i].kind.get_if<SourceKind::Column>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->column, columns[i]);
  }
  const auto* rank = e.spec.sources[4].kind.get_if<SourceKind::EmitRank>();
  ASSERT_NE(rank, nullptr);
  EXPECT_EQ(rank->side, EmitSide::Service);
  // The active bit selects the rows that take part, so idle rows send nothing.
  EXPECT_EQ(e.spec.selector, std::optional<uint64_t>(133));
  EXPECT_FALSE(e.spec.recv_selector.has_value());
  EXPECT_FALSE(e.spec.clock_waiver_reason.has_value());

  ASSERT_EQ(d.fixed_columns.size(), 1u);
  EXPECT_EQ(d.fixed_columns[0].col_idx, 133u);
  const auto* cadence = d.fixed_columns[0].shape.get_if<FixedShapeKind::Cadence>();
  ASSERT_NE(cadence, nullptr);
  // The pattern holds a single one, repeated 5 times at stride 1 from row 0, so the active column
  // is fixed to ones on rows 0 to 4. The count comes from the layout's operation count.
  EXPECT_EQ(cadence->values, std::vector<B256>{B256::one()});
  EXPECT_EQ(cadence->stride, 1u);
  EXPECT_EQ(cadence->count, 5u);
  EXPECT_EQ(cadence->origin, 0u);

  // No active row passes every check too; the factory's definition has one.
  EXPECT_TRUE(ArithmeticChiplet::chiplet_def(*IntArithmeticLayout::compute(32, 8, 0)).ok());
  const std::optional<ChipletDef> made = int_arith_def_factory(64);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->fixed_columns[0].shape.get_if<FixedShapeKind::Cadence>()->count, 1u);
  EXPECT_EQ(made->fixed_columns[0].col_idx, 261u);
  // A width without a layout gives no definition instead of an error.
  EXPECT_FALSE(int_arith_def_factory(16).has_value());
  EXPECT_TRUE(ChipletDef::validate(*made).ok());
}

// One operation row as a host would fill it, from native integers.
struct Row {
  // Bit i of carry is the carry or borrow out of bit i. It stays zero for the operations that have
  // neither.
  uint64_t a = 0, b = 0, res = 0, carry = 0, opcode = 0;
  // When false, row_cells sets no operation flag, whatever the opcode says.
  bool active = false;
};

// Width 64 needs its own case, because shifting a 64-bit value by 64 is undefined.
uint64_t mask_of(uint64_t w) { return w == 64 ? ~uint64_t{0} : (uint64_t{1} << w) - 1; }

// Opcodes 0 to 5 are add, subtract, and, xor, not and less-than; not ignores b. Operands are cut
// to the width first, so callers may pass any 64-bit values.
Row operation(uint64_t w, uint64_t op, uint64_t a, uint64_t b) {
  const uint64_t m = mask_of(w);
  a &= m;
  b &= m;
  Row row{a, b, 0, 0, op, true};
  // Keeps bits 0 to i. In 128 bits the shift by 64 at i = 63 is defined, and the sum of two such
  // values cannot overflow.
  auto low = [&](uint64_t v, uint64_t i) { return static_cast<u128>(v) & ((u128{1} << (i + 1)) - 1); };
  for (uint64_t i = 0; i < w; ++i) {
    bool out = false;
    if (op == 0) out = ((low(a, i) + low(b, i)) >> (i + 1)) != 0;  // carry out of bit i
    // Subtracting the low parts borrows exactly when the low part of a is smaller, which gives the
    // borrow without tracking a chain. The last one, at i = w - 1, compares the whole operands and
    // so equals the less-than result.
    if (op == 1 || op == 5) out = low(a, i) < low(b, i);            // borrow out of bit i
    row.carry |= uint64_t{out} << i;
  }
  switch (op) {
    case 0: row.res = (a + b) & m; break;
    case 1: row.res = (a - b) & m; break;
    case 2: row.res = a & b; break;
    case 3: row.res = a ^ b; break;
    case 4: row.res = ~a & m; break;
    case 5: row.res = a < b ? 1 : 0; break;
  }
  return row;
}

// Packed cells hold the integer's bits in the tower basis and need converting to the polynomial
// basis. The bit cells below need no conversion, since zero and one are the same in both.
B256 value_cell(uint64_t v) { return B256::from_b128(tower_to_poly(B128{v, 0})); }
B256 bit_cell(uint64_t v, uint64_t i) { return (v >> i) & 1 ? B256::one() : B256::zero(); }

// Writes a full virtual row, with the bits and the packed values taken from the same integers, so
// the packing roots hold even for a row whose result is wrong.
std::vector<B256> row_cells(const IntArithmeticLayout& l, const Row& r) {
  std::vector<B256> c(static_cast<size_t>(l.num_virtual_columns));
  for (uint64_t i = 0; i < l.bit_width; ++i) {
    c[l.val_a_bits + i] = bit_cell(r.a, i);
    c[l.val_b_bits + i] = bit_cell(r.b, i);
    c[l.val_res_bits + i] = bit_cell(r.res, i);
    c[l.carry_bits + i] = bit_cell(r.carry, i);
  }
  c[l.val_a] = value_cell(r.a);
  c[l.val_b] = value_cell(r.b);
  c[l.val_res] = value_cell(r.res);
  c[l.carry] = value_cell(r.carry);
  c[l.opcode] = value_cell(r.opcode);
  c[l.active] = r.active ? B256::one() : B256::zero();
  // The flag columns stand in opcode order from is_add to is_lt, so the opcode is the offset. It
  // must be at most 5, or the write lands outside the flags.
  if (r.active) c[l.is_add + r.opcode] = B256::one();
  return c;
}

std::vector<size_t> failing_roots(const AstEvaluator& ev, const std::vector<B256>& cells) {
  // The row serves as both the current and the next row, so each row is judged alone.
  const std::vector<B256> roots = ev.evaluate_roots({cells, cells});
  std::vector<size_t> out;
  for (size_t r = 0; r < roots.size(); ++r)
    if (!roots[r].is_zero()) out.push_back(r);
  return out;
}

TEST(ArithmeticChiplet, NativeRowsSatisfyEveryRootAndOffByOneDoesNot) {
  std::mt19937_64 rng(31);
  for (uint64_t w : {32, 64}) {
    const IntArithmeticLayout l = *IntArithmeticLayout::compute(w, 1, 1);
    const ChipletDef d = *ArithmeticChiplet::chiplet_def(l);
    const AstEvaluator ev = *AstEvaluator::create(d.constraint_ast);
    const uint64_t m = mask_of(w);
    // Chosen for the ends of the carry chain: (m, 1) carries out of every bit, (0, m) borrows out
    // of every bit, and equal operands never borrow.
    std::vector<std::pair<uint64_t, uint64_t>> operands = {{m, 1}, {3, 5}, {5, 3}, {0, 0}, {m, m}, {0, m}, {7, 7}};
    for (int i = 0; i < 20; ++i) operands.emplace_back(rng() & m, rng() & m);
    for (uint64_t op = 0; op < 6; ++op)
      for (const auto& [a, b] : operands) {
        const Row row = operation(w, op, a, b);
        EXPECT_TRUE(failing_roots(ev, row_cells(l, row)).empty()) << w << " op " << op << " " << a << " " << b;
        // Adding m is subtracting 1 modulo 2^w, so the result is off by one in both directions.
        // The carry keeps its correct value, which leaves the result bits as the only error.
        for (uint64_t delta : {uint64_t{1}, m}) {
          Row off = row;
          off.res = (row.res + delta) & m;
          EXPECT_FALSE(failing_roots(ev, row_cells(l, off)).empty()) << w << " op " << op << " " << a << " " << b;
        }
      }
    // An idle row: no flag, opcode and carry zero, anything in a and b.
    Row idle{rng() & m, rng() & m, rng() & m, 0, 0, false};
    // The result is random too: with no flag set, nothing ties it to a and b.
    EXPECT_TRUE(failing_roots(ev, row_cells(l, idle)).empty());
  }
}

TEST(ArithmeticChiplet, WorkedRowsOfThePart) {
  // 3 < 5 gives 1 with every borrow bit set but bits 0 and 1; 3 - 5 the same
  // borrows; (2^32 - 1) + 1 = 0 with every carry set.
  const Row lt = operation(32, 5, 3, 5);
  EXPECT_EQ(lt.res, 1u);
  // 3 is 011 and 5 is 101. The low parts compare as 1 < 1 and 3 < 1, both false, then 3 < 5 from
  // bit 2 upwards, so bits 2 to 31 are set.
  EXPECT_EQ(lt.carry, 0xfffffffcu);
  const Row sub = operation(32, 1, 3, 5);
  EXPECT_EQ(sub.res, 0xfffffffeu);
  EXPECT_EQ(sub.carry, 0xfffffffcu);
  const Row add = operation(32, 0, 0xffffffffu, 1);
  EXPECT_EQ(add.res, 0u);
  EXPECT_EQ(add.carry, 0xffffffffu);
  EXPECT_EQ(operation(32, 5, 5, 3).res, 0u);
}

// The table roots' windows: root i owns terms [3i, 3i + 3).
std::vector<uint64_t> windows(size_t roots) {
  std::vector<uint64_t> w;
  // Each entry is 3i + 11, with one entry more than there are roots to close the last window. Root
  // 27 covers 92 to 95; a start other than zero keeps a bound from being mistaken for a root
  // index.
  for (size_t i = 0; i <= roots; ++i) w.push_back(3 * i + 11);
  return w;
}

std::vector<B256> random_alphas(size_t n, std::mt19937_64& rng) {
  std::vector<B256> out;
  for (size_t i = 0; i < n; ++i) out.push_back(test::random_b256(rng));
  return out;
}

TEST(IntArithKernel, FactoryGating) {
  std::mt19937_64 rng(7);
  for (uint64_t w : {32, 64}) {
    const IntArithmeticLayout l = *IntArithmeticLayout::compute(w, 1, 1);
    const ChipletDef d = *int_arith_def_factory(w);
    const size_t roots = d.constraint_ast.roots.size();
    const test::ClaimFixture f = test::claim_fixture(d.constraint_ast, rng);
    const std::vector<B256> alphas = random_alphas(roots, rng);
    const std::vector<uint64_t> bounds = windows(roots);

    // The factory answers null when the inputs do not fit, so the cases below test for null and
    // not for an error.
    std::unique_ptr<InlineKernel> k = int_arith_kernel_factory(w, f.cells, alphas, bounds);
    ASSERT_NE(k, nullptr);
    const auto* ik = dynamic_cast<const IntArithKernel*>(k.get());
    ASSERT_NE(ik, nullptr);
    // The range is given in terms, not in roots: at width 32 it runs from bounds[27] = 92 to
    // bounds[251] = 764.
    EXPECT_EQ(k->root_range(), std::make_pair(bounds[27], bounds[27 + 7 * w]));
    ASSERT_EQ(ik->alpha_cells().size(), 7 * w);
    for (size_t j = 0; j < 7 * w; ++j) {
      // Both lanes of a pair carry the same challenge, because a kernel works on two independent
      // sets of cells at once.
      EXPECT_EQ(ik->alpha_cells()[j].first, alphas[27 + j]);
      EXPECT_EQ(ik->alpha_cells()[j].second, alphas[27 + j]);
    }
    // 4w bit columns and six flags.
    EXPECT_EQ(k->columns().size(), 4 * w + 6);
    // The 64-byte alignment is part of what the kernel promises; a plain vector with the default
    // allocator would not guarantee it.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ik->alpha_cells().data()) % 64, 0u);

    // Any one missing bit or flag cell: no kernel. The packed values, the
    // opcode and active are never read.
    std::vector<uint64_t> needed;
    for (uint64_t c = 0; c < 4 * w; ++c) needed.push_back(c);
    for (uint64_t c = l.is_add; c <= l.is_lt; ++c) needed.push_back(c);
    // Samples the edges of the groups: the first and last bit of a, a bit of the result, the top
    // carry bit and three of the flags.
    for (uint64_t c : {uint64_t{0}, w - 1, 2 * w + 5, 4 * w - 1, l.is_add, l.is_lt, l.is_not}) {
      ColumnHashMap less;
      for (const auto& [key, slot] : f.cells)
        if (key.column != c) less.insert(key, slot);
      EXPECT_EQ(int_arith_kernel_factory(w, less, alphas, bounds), nullptr) << c;
    }
    ColumnHashMap only;
    // The cells keep the slots they have in the fixture, since a slot is the position in the pairs
    // that the kernel reads.
    for (uint64_t c : needed) only.insert({c, false}, *f.cells.get(c));
    EXPECT_NE(int_arith_kernel_factory(w, only, alphas, bounds), nullptr);

    // Windows: more than 7n + 27 entries; challenges: at least 7n + 27.
    const size_t last = 7 * w + 27;
    // The end of the last kernel root is bounds[7w + 27], so 7w + 28 entries are needed. At width
    // 32 that makes 251 entries too few and 252 enough.
    std::vector<uint64_t> short_bounds(bounds.begin(), bounds.begin() + last);
    EXPECT_EQ(int_arith_kernel_factory(w, f.cells, alphas, short_bounds), nullptr);
    short_bounds.push_back(bounds[last]);
    EXPECT_NE(int_arith_kernel_factory(w, f.cells, alphas, short_bounds), nullptr);
    // Challenges have no closing entry: the last one used is at index 7w + 26, so 7w + 27 of them
    // are enough.
    const std::vector<B256> enough(alphas.begin(), alphas.begin() + last);
    EXPECT_NE(int_arith_kernel_factory(w, f.cells, enough, bounds), nullptr);
    const std::vector<B256> too_few(alphas.begin(), alphas.begin() + last - 1);
    EXPECT_EQ(int_arith_kernel_factory(w, f.cells, too_few, bounds), nullptr);
    EXPECT_EQ(int_arith_kernel_factory(48, f.cells, alphas, bounds), nullptr);
  }
}

TEST(IntArithKernel, ColumnsSortedWithoutRepeatsAndRangeAsGiven) {
  std::vector<uint64_t> a, b, r, k;
  for (uint64_t i = 0; i < 32; ++i) {
    // Descending, and numbered above b, so neither one list nor the lists joined together are in
    // order yet.
    a.push_back(200 - i);
    b.push_back(100 + i);
    r.push_back(300 + i);
    k.push_back(i % 2 == 0 ? 300 + i : 400 + i);  // half of them shared with the result
  }
  // Column 7 is given for two flags, which leaves five distinct flag columns out of six.
  const IntArithKernel kernel = IntArithKernel::create(32, a, b, r, k, {7, 5, 7, 1, 2, 3},
                                                       std::vector<B256>(224, B256::one()), 19, 977);
  const std::span<const uint32_t> cols = kernel.columns();
  EXPECT_TRUE(std::is_sorted(cols.begin(), cols.end()));
  EXPECT_EQ(std::adjacent_find(cols.begin(), cols.end()), cols.end());
  // The a, b and result columns are all distinct, and the carries add only their 16 odd entries,
  // which makes 96 + 16 + 5 = 117.
  EXPECT_EQ(cols.size(), 32u * 3 + 16 + 5);
  EXPECT_EQ(kernel.root_range(), std::make_pair(uint64_t{19}, uint64_t{977}));
  EXPECT_EQ(kernel.alpha_cells().size(), 224u);
  EXPECT_FALSE(kernel.supports_packed(0, nullptr, 0));
  EXPECT_EQ(kernel.skip_kernel(), nullptr);
  // The kernel wants exactly 7 * 32 = 224 challenges and 32 columns in each bit group; one short
  // of either is a fault, not a null result.
  EXPECT_THROW(IntArithKernel::create(32, a, b, r, k, {}, std::vector<B256>(223), 0, 0), InternalFault);
  a.pop_back();
  EXPECT_THROW(IntArithKernel::create(32, a, b, r, k, {}, std::vector<B256>(224), 0, 0), InternalFault);
}

TEST(IntArithKernel, MatchesTheArenaAtEveryPoint) {
  std::mt19937_64 rng(11);
  const std::vector<B256Pair> points = test::interpolation_pairs(16);
  for (uint64_t w : {32, 64}) {
    const ChipletDef d = *int_arith_def_factory(w);
    const size_t roots = d.constraint_ast.roots.size();
    test::ClaimFixture f = test::claim_fixture(d.constraint_ast, rng);
    const std::vector<B256> alphas = random_alphas(roots, rng);
    const std::unique_ptr<InlineKernel> k = int_arith_kernel_factory(w, f.cells, alphas, windows(roots));
    ASSERT_NE(k, nullptr);
    // Skips the challenges of the first 27 roots. The reference is told to start at root 27 as
    // well, so both sums run over the same roots.
    const std::span<const B256> kernel_alphas(alphas.data() + 27, 7 * w);
    for (int trial = 0; trial < 3; ++trial) {
      // The kernel holds slots and challenges but no cell values, so one kernel serves every new
      // set of pairs.
      test::randomize_pairs(f.pairs, rng);
      EXPECT_EQ(test::kernel_sums(*k, f, points, 0, 16),
                test::reference_kernel_sums(d.constraint_ast, f, points, 27, kernel_alphas, 0, 16));
    }
    // Lane 1 alone changed: lane 0 of every sum stays.
    const std::vector<B256Pair> before = test::kernel_sums(*k, f, points, 0, 16);
    for (ColumnPair& p : f.pairs) {
      p.y0.second = test::random_b256(rng);
      p.y1.second = test::random_b256(rng);
    }
    const std::vector<B256Pair> after = test::kernel_sums(*k, f, points, 0, 16);
    for (size_t b = 0; b < 16; ++b) {
      EXPECT_EQ(after[b].first, before[b].first);
      // Each lane 1 sum must move. That fails only if the kernel ignores the lane or two random
      // sums happen to agree.
      EXPECT_NE(after[b].second, before[b].second);
    }
    EXPECT_EQ(after, test::reference_kernel_sums(d.constraint_ast, f, points, 27, kernel_alphas, 0, 16));
  }
}

TEST(IntArithKernel, PointWindowAndIdleRows) {
  std::mt19937_64 rng(3);
  const std::vector<B256Pair> points = test::interpolation_pairs(16);
  const IntArithmeticLayout l = *IntArithmeticLayout::compute(32, 1, 1);
  const ChipletDef d = *int_arith_def_factory(32);
  const size_t roots = d.constraint_ast.roots.size();
  test::ClaimFixture f = test::claim_fixture(d.constraint_ast, rng);
  const std::vector<B256> alphas = random_alphas(roots, rng);
  const std::unique_ptr<InlineKernel> k = int_arith_kernel_factory(32, f.cells, alphas, windows(roots));

  // Lists the points whose sum is not zero. With random cells a point that was worked on is
  // practically never zero, so this shows which points were touched.
  auto changed = [&](size_t skip, size_t count) {
    std::vector<size_t> out;
    const std::vector<B256Pair> sums = test::kernel_sums(*k, f, points, skip, count);
    for (size_t b = 0; b < sums.size(); ++b)
      if (!sums[b].first.is_zero() || !sums[b].second.is_zero()) out.push_back(b);
    return out;
  };
  EXPECT_EQ(changed(3, 3), std::vector<size_t>{});
  EXPECT_EQ(changed(5, 2), std::vector<size_t>{});
  // The two arguments are a first point and an end, not a start and a length: (1, 6) touches 1 to
  // 5, and an end at or below the start touches nothing.
  EXPECT_EQ(changed(1, 6), (std::vector<size_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(changed(0, 3), (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(changed(2, 40).size(), 14u);  // stops at the 16 accumulators

  // No flag on either row: nothing at any point, whatever the bits hold.
  for (uint64_t c = l.is_add; c <= l.is_lt; ++c) f.pairs[*f.cells.get(c)] = {};
  // Both lanes of every flag cell were zeroed at both ends, so the flags stay zero at all
  // interpolated points, and each kernel root depends on a flag.
  EXPECT_EQ(changed(0, 16), std::vector<size_t>{});
}

// Two correct rows make every kernel root vanish at points 0 and 1; the top
// result bit flipped on both rows breaks exactly the roots that read it.
TEST(IntArithKernel, CorrectRowsAddZeroAndAFlipAddsTheBrokenAlphas) {
  std::mt19937_64 rng(5);
  const std::vector<B256Pair> points = test::interpolation_pairs(16);
  const IntArithmeticLayout l = *IntArithmeticLayout::compute(32, 1, 1);
  const ChipletDef d = *int_arith_def_factory(32);
  const size_t roots = d.constraint_ast.roots.size();
  test::ClaimFixture f = test::claim_fixture(d.constraint_ast, rng);
  const std::vector<B256> alphas = random_alphas(roots, rng);
  const std::unique_ptr<InlineKernel> k = int_arith_kernel_factory(32, f.cells, alphas, windows(roots));

  // The three pairs cover all six operations. The first row of a pair is read at point 0 and the
  // second at point 1.
  const Row rows[][2] = {{operation(32, 0, 0xffffffffu, 1), operation(32, 1, 3, 5)},
                         {operation(32, 5, 3, 5), operation(32, 2, 0xdeadbeef, 0x12345678)},
                         {operation(32, 3, 77, 1234567), operation(32, 4, 0x0f0f0f0f, 0)}};
  for (const auto& pair : rows) {
    for (bool flip : {false, true}) {
      const std::vector<B256> c0 = row_cells(l, pair[0]);
      const std::vector<B256> c1 = row_cells(l, pair[1]);
      for (const auto& [key, slot] : f.cells) {
        B256 v0 = c0[key.column], v1 = c1[key.column];
        // Addition in this field is xor, so adding one flips the bit. The packed result keeps its
        // old value, which the kernel does not notice because it reads bits and flags only.
        if (flip && key.column == l.val_res_bits + 31) {
          v0 += B256::one();
          v1 += B256::one();
        }
        f.pairs[slot] = {{v0, v0}, {v1, v1}};
      }
      // Only points 0 and 1 are summed, where the interpolated cells are the two rows themselves.
      // Elsewhere they are a mixture of both rows, for which the roots need not vanish.
      const std::vector<B256Pair> sums = test::kernel_sums(*k, f, points, 0, 2);
      const std::vector<B256Pair> ref = test::reference_kernel_sums(
          d.constraint_ast, f, points, 27, std::span<const B256>(alphas.data() + 27, 224), 0, 2);
      EXPECT_EQ(sums, ref);
      // Both lanes were filled with the same cells, so looking at the first is enough.
      for (size_t b = 0; b < 2; ++b) EXPECT_EQ(sums[b].first.is_zero(), !flip) << b;
    }
  }
}

TEST(IntArithKernel, ForeignScratchIsAFault) {
  std::mt19937_64 rng(9);
  const ChipletDef d = *int_arith_def_factory(32);
  const test::ClaimFixture f = test::claim_fixture(d.constraint_ast, rng);
  const std::vector<B256> alphas = random_alphas(d.constraint_ast.roots.size(), rng);
  const std::unique_ptr<InlineKernel> k =
      int_arith_kernel_factory(32, f.cells, alphas, windows(d.constraint_ast.roots.size()));
  struct Other : InlineScratch {};
  Other other;
  std::vector<B256Pair> out(16);
  // Caught by hand rather than with EXPECT_THROW, to compare the fault's message as well as its
  // type.
  try {
    k->evaluate(f.pairs, test::interpolation_pairs(16), 16, out, 0, other);
    FAIL() << "no fault";
  } catch (const InternalFault& e) {
    EXPECT_EQ(e.message(), "ki01");
  }
}

TEST(IntArithCatalog, BothWidthsAreBuiltInAndBuildTheirKernels) {
  const ChipletCatalog& catalog = ChipletCatalog::builtin();
  std::mt19937_64 rng(13);
  for (uint64_t w : {32, 64}) {
    const ChipletDef d = *int_arith_def_factory(w);
    const CatalogEntry* entry = catalog.find(chiplet_fingerprint(d));
    ASSERT_NE(entry, nullptr) << w;
    // Rebuilds the definition from the catalog entry alone. It must match the one that was looked
    // up, or a table would be proved against a different chiplet than its fingerprint names.
    const Result<ChipletDef> again = entry->def_factory();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(chiplet_fingerprint(*again), chiplet_fingerprint(d));
    EXPECT_EQ(again->constraint_ast, d.constraint_ast);

    // A table with more operations is the same chiplet: the pin is not hashed.
    EXPECT_EQ(chiplet_fingerprint(definition(w, 700)), chiplet_fingerprint(d));

    const size_t roots = d.constraint_ast.roots.size();
    const test::ClaimFixture f = test::claim_fixture(d.constraint_ast, rng);
    const std::vector<B256> alphas = random_alphas(roots, rng);
    const std::vector<uint64_t> bounds = windows(roots);
    const KernelSelectionInput input{d.constraint_ast, f.cells, alphas, roots, bounds};
    const std::vector<std::unique_ptr<InlineKernel>> kernels = select_inline_kernels(catalog, d, input);
    // The catalog must offer one kernel. A second one over the same roots would count their terms
    // twice.
    ASSERT_EQ(kernels.size(), 1u);
    EXPECT_NE(dynamic_cast<const IntArithKernel*>(kernels[0].get()), nullptr);
    EXPECT_EQ(kernels[0]->root_range(), std::make_pair(bounds[27], bounds[27 + 7 * w]));
  }
  // The two widths are different chiplets.
  EXPECT_NE(chiplet_fingerprint(*int_arith_def_factory(32)), chiplet_fingerprint(*int_arith_def_factory(64)));
}

}  // namespace
}  // namespace morvat

namespace morvat {
namespace {

// The shared witness generator: every row of a table of mixed operations
// and idle rows satisfies every root, read through the table's sources.
TEST(IntArithWitness, EveryRowSatisfiesTheDefinition) {
  std::mt19937_64 rng(21);
  for (uint64_t w : {32, 64}) {
    std::vector<test::IntOp> ops;
    // Operands are full 64-bit values even at width 32, so the generator has to cope with bits
    // above the width.
    for (int i = 0; i < 100; ++i) ops.push_back({rng() % 6, rng(), rng()});
    ops.push_back({0, ~uint64_t{0}, 1});
    ops.push_back({5, 3, 5});
    const test::IntArithWitness t = test::int_arith_witness(w, ops, 128);
    const ChipletDef d = definition(w, ops.size());
    const std::vector<TraceColumn> cols = t.columns();
    const std::vector<PolyVariant> sources = table_column_sources(d, cols).value();
    const test::ChipletRows rows(sources, t.num_rows);
    const AstEvaluator ev = *AstEvaluator::create(d.constraint_ast);
    for (uint64_t r = 0; r < t.num_rows; ++r)
      for (const B256& root : rows.roots_at(ev, r)) ASSERT_TRUE(root.is_zero()) << w << " row " << r;
    // Rows follow the order of the operations: index 100 is all ones plus 1, which wraps to 0 at
    // both widths, and index 101 is 3 < 5. The 102 operations leave 26 idle rows out of 128.
    EXPECT_EQ(t.rows[100].res, 0u);
    EXPECT_EQ(t.rows[101].res, 1u);
  }
}

}  // namespace
}  // namespace morvat

namespace morvat {
namespace {

class IntArithKernelLevels : public testing::KernelLevelTest {};

// B256 cells, and B128 cells as in a table's first round, at every point.
TEST_P(IntArithKernelLevels, MatchesTheArena) {
  std::mt19937_64 rng(17);
  const std::vector<B256Pair> points = test::interpolation_pairs(16);
  for (uint64_t w : {32, 64}) {
    const ChipletDef d = *int_arith_def_factory(w);
    const size_t roots = d.constraint_ast.roots.size();
    test::ClaimFixture f = test::claim_fixture(d.constraint_ast, rng);
    const std::vector<B256> alphas = random_alphas(roots, rng);
    const std::unique_ptr<InlineKernel> k = int_arith_kernel_factory(w, f.cells, alphas, windows(roots));
    const std::span<const B256> kernel_alphas(alphas.data() + 27, 7 * w);
    // The wide pass must come first: the narrow one clears the upper half of every cell in place,
    // and the fixture is not filled again.
    for (bool narrow : {false, true}) {
      if (narrow)
        for (ColumnPair& p : f.pairs)
          for (B256Pair* v : {&p.y0, &p.y1}) v->first.c1 = v->second.c1 = {};
      // Nine points are not a multiple of 2, 4 or 8, so code that takes several points at a time
      // also has to handle a remainder.
      EXPECT_EQ(test::kernel_sums(*k, f, points, 0, 9),
                test::reference_kernel_sums(d.constraint_ast, f, points, 27, kernel_alphas, 0, 9))
          << w << (narrow ? " B128 cells" : " B256 cells");
    }
  }
}

INSTANTIATE_KERNEL_LEVELS(IntArithKernelLevels);

}  // namespace
}  // namespace morvat
