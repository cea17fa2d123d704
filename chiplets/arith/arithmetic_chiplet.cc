/*
 * Builds the complete definition of the arithmetic chiplet: a constraint arena, a responder
 * endpoint on the bus, and a pinned selector column. build_ast writes the constraints over bit
 * columns in a field of characteristic 2, where addition is XOR and multiplication of bits is AND.
 * chiplet_def joins them with the endpoint from int_arith_service_schema, runs the checks, and
 * moves the parts into the result only once all have passed. int_arith_def_factory wraps this for
 * the smallest layout. Reordering the pushes or roots in build_ast changes the definition's
 * fingerprint.
 */
#include "chiplets/arith/arithmetic_chiplet.h"

#include <array>
#include <utility>
#include <vector>

#include "platform/internal_fault.h"
#include "program/bus_rules.h"
#include "program/constraint_ast.h"
#include "program/fixed_column.h"
#include "program/ordered_buses.h"
#include "program/service_schema.h"

namespace morvat {

namespace {

// Puts v in the lowest word, so its bits are the tower coordinates of the element.
B256 integer_constant(uint64_t v) { return B256{B128{v, 0}, B128{}}; }

// The tower basis element with only bit i set.
B256 bit_weight(uint64_t i) {
  B256 w;
  if (i < 64)
    w.c0.lo = uint64_t{1} << i;
  else
    w.c0.hi = uint64_t{1} << (i - 64);
  return w;
}

// Builds the arena in the fixed order: node 0 is ONE, nodes 1 .. 4w + 12 the
// cells of the virtual columns, then the roots.
ConstraintAst build_ast(const IntArithmeticLayout& l) {
  const uint64_t w = l.bit_width;
  ConstraintAst ast;
  auto push = [&](AstNode n) { return ast.push(std::move(n)); };
  auto add = [&](uint32_t a, uint32_t b) { return push(AstNode::add(a, b)); };
  auto mul = [&](uint32_t a, uint32_t b) { return push(AstNode::mul(a, b)); };
  auto root = [&](uint32_t n, const char* label) {
    ast.add_root(n, label ? std::optional<std::string>(label) : std::nullopt);
  };

  const uint32_t one = push(AstNode::constant(B256::one()));
  // Interning the cells right after ONE, in column order, gives column c the node number c + 1.
  // The cell helper below relies on that, so nothing may be pushed in between.
  for (uint64_t c = 0; c < l.num_virtual_columns; ++c) ast.intern_cell(c, false);
  auto cell = [&](uint64_t column) { return static_cast<uint32_t>(column + 1); };
  auto a = [&](uint64_t i) { return cell(l.val_a_bits + i); };
  auto b = [&](uint64_t i) { return cell(l.val_b_bits + i); };
  auto r = [&](uint64_t i) { return cell(l.val_res_bits + i); };
  auto k = [&](uint64_t i) { return cell(l.carry_bits + i); };
  const std::array<uint32_t, 6> f = {cell(l.is_add), cell(l.is_sub), cell(l.is_and),
                                     cell(l.is_xor), cell(l.is_not), cell(l.is_lt)};

  // In this field f * f + f equals f(f + 1), which is zero only for 0 and 1.
  for (uint32_t flag : f) root(add(mul(flag, flag), flag), "boolean");
  // A product of two flags is zero unless both are set, so at most one operation can be chosen on
  // a row.
  for (size_t j = 0; j < 6; ++j)
    for (size_t m = j + 1; m < 6; ++m) root(mul(f[j], f[m]), nullptr);

  uint32_t any = add(f[0], f[1]);
  for (size_t j = 2; j < 6; ++j) any = add(any, f[j]);
  // With the flags exclusive, this means one flag on an active row and none on an inactive one.
  // Without exclusivity, three set flags would also add up to one.
  root(add(any, cell(l.active)), nullptr);

  // Flag 0 is left out because its code is 0, and flag 1 enters unscaled. If only f[2] is set, the
  // root becomes opcode + 2, which vanishes for opcode 2. On an inactive row it forces the opcode
  // to 0.
  uint32_t code = add(cell(l.opcode), f[1]);
  for (uint64_t j = 2; j < 6; ++j) {
    const uint32_t scaled = push(AstNode::scale(f[j], integer_constant(j)));
    code = add(code, scaled);
  }
  root(code, nullptr);

  const std::array<std::pair<uint64_t, uint64_t>, 4> packings = {
      {{l.val_a, l.val_a_bits}, {l.val_b, l.val_b_bits}, {l.val_res, l.val_res_bits}, {l.carry, l.carry_bits}}};
  // Ties each packed column to its bit columns, so the bus carries the same numbers the bit rules
  // work on. Bits 0 and 2 alone pack to 5.
  for (const auto& [value, bits] : packings) {
    uint32_t sum = push(AstNode::constant(B256::zero()));
    for (uint64_t i = 0; i < w; ++i) {
      const uint32_t weight = push(AstNode::constant(bit_weight(i)));
      const uint32_t term = mul(cell(bits + i), weight);
      sum = add(sum, term);
    }
    root(add(cell(value), sum), nullptr);
  }

  // Sum and difference bits obey the same equation, a + b + carry-in over the field; only the way
  // the carry column is formed tells the two operations apart.
  const uint32_t add_or_sub = add(f[0], f[1]);
  // Less-than runs the borrow chain of a subtraction, so both flags switch on the same borrow
  // rules.
  const uint32_t borrows = add(f[1], f[5]);

  // Bit 0 has no carry in.
  {
    const uint32_t s0 = add(r(0), a(0));
    const uint32_t s1 = add(s0, b(0));
    root(mul(add_or_sub, s1), "zero_when");
    // Adding carries out of bit 0 when both bits are 1. Subtracting borrows when a is 0 and b is
    // 1, which is the product (1 + a) b below.
    const uint32_t c0 = mul(a(0), b(0));
    const uint32_t c1 = add(k(0), c0);
    root(mul(f[0], c1), "zero_when");
    // This pushes the constant again instead of using the node held in one. Swapping in the shared
    // node would change the arena, and with it the fingerprint.
    const uint32_t fresh_one = push(AstNode::constant(B256::one()));
    const uint32_t na = add(fresh_one, a(0));
    const uint32_t bw = mul(na, b(0));
    const uint32_t bk = add(k(0), bw);
    root(mul(borrows, bk), "zero_when");
  }
  for (uint64_t i = 1; i < w; ++i) {
    // The carry column at i - 1 is the carry or borrow coming into bit i.
    const uint32_t p = k(i - 1);
    const uint32_t s0 = add(r(i), a(i));
    const uint32_t s1 = add(s0, b(i));
    const uint32_t s2 = add(s1, p);
    root(mul(add_or_sub, s2), "zero_when");

    // (a + p)(b + p) + p is the majority of a, b and p, using a single multiplication. For a = 1,
    // b = 0, p = 1 it is 0 * 1 + 1 = 1; for a = 0, b = 0, p = 1 it is 1 * 1 + 1 = 0.
    const uint32_t x = add(a(i), p);
    const uint32_t y = add(b(i), p);
    const uint32_t xy = mul(x, y);
    const uint32_t maj = add(xy, p);
    const uint32_t carry = add(k(i), maj);
    root(mul(f[0], carry), "zero_when");

    const uint32_t fresh_one = push(AstNode::constant(B256::one()));
    // The borrow is the majority of not-a, b and the incoming borrow. For a = 0, b = 0, p = 1 it
    // is 0 * 1 + 1 = 1, so the borrow passes on.
    const uint32_t na = add(fresh_one, a(i));
    const uint32_t nx = add(na, p);
    const uint32_t ny = add(b(i), p);
    const uint32_t nxy = mul(nx, ny);
    const uint32_t nmaj = add(nxy, p);
    const uint32_t borrow = add(k(i), nmaj);
    root(mul(borrows, borrow), "zero_when");
  }
  for (uint64_t i = 0; i < w; ++i) {
    // The result bit must be ab for and, a + b for xor, and a + 1 for not, where b plays no part.
    // The three roots are emitted bit by bit, not operation by operation, and that order is fixed.
    const uint32_t ab = mul(a(i), b(i));
    const uint32_t and_res = add(r(i), ab);
    root(mul(f[2], and_res), "zero_when");
    const uint32_t x0 = add(r(i), a(i));
    const uint32_t x1 = add(x0, b(i));
    root(mul(f[3], x1), "zero_when");
    const uint32_t n0 = add(r(i), a(i));
    const uint32_t n1 = add(n0, one);
    root(mul(f[4], n1), "zero_when");
  }
  {
    // The borrow out of the top bit is 1 exactly when a < b unsigned. It becomes result bit 0 and
    // the other bits are held at zero, so comparing 3 with 5 gives 1.
    const uint32_t lt = add(r(0), k(w - 1));
    root(mul(f[5], lt), "zero_when");
    for (uint64_t i = 1; i < w; ++i) root(mul(f[5], r(i)), "zero_when");
  }
  {
    const uint32_t g0 = add(one, f[0]);
    const uint32_t g1 = add(g0, f[1]);
    // This gate is 0 when one of add, subtract or less-than is set, and 1 otherwise. The packed
    // carry is therefore forced to zero on and, xor, not and inactive rows, where no carry rule
    // applies.
    const uint32_t g2 = add(g1, f[5]);
    root(mul(g2, cell(l.carry)), "zero_when");
  }
  return ast;
}

}  // namespace

std::string ArithmeticChiplet::name() { return "ArithmeticChiplet"; }

PermutationCheckSpec int_arith_service_schema(const IntArithmeticLayout& layout) {
  ServiceSchema schema;
  schema.bus_id = "int_arith_link";
  schema.kind = BusKind::Permutation;
  schema.slots = {{ServiceSlot::Value{"zorna_val_a"}},
                  {ServiceSlot::Value{"zorna_val_b"}},
                  {ServiceSlot::Value{"zorna_val_res"}},
                  {ServiceSlot::Value{"zorna_opcode"}},
                  {ServiceSlot::EmitRank{}}};
  // These columns fill the four Value slots above in order, so the two lists must be changed
  // together. The EmitRank slot takes no column.
  const std::array<uint64_t, 4> values = {layout.val_a, layout.val_b, layout.val_res, layout.opcode};
  Result<PermutationCheckSpec> sends = service_spec(schema, values, EmitSide::Service, layout.active);
  // Both lists are fixed in this function, so a mismatch is a programming error and not something
  // the caller can cause.
  if (!sends.ok()) internal_fault("service slots match the responder columns");
  return std::move(sends).value();
}

Result<ChipletDef> ArithmeticChiplet::chiplet_def(const IntArithmeticLayout& layout) {
  std::vector<PermutationCheck> checks;
  checks.push_back({layout.link_name, int_arith_service_schema(layout)});
  if (Status s = check_clock_waiver(checks[0].spec); !s.ok()) return std::move(s).error();

  ConstraintAst ast = build_ast(layout);

  std::vector<FixedColumn> fixed;
  // Pinning the selector fixes which rows hold operations. Together with the root equating active
  // to the sum of the flags, each pinned row must perform one operation and the remaining rows
  // none.
  fixed.push_back({{FixedShapeKind::Cadence{{B256::one()}, 1, layout.op_count, 0}}, layout.active});
  if (Status s = check_bus_selectors(checks, fixed); !s.ok()) return std::move(s).error();

  const VirtualExpander& expander = layout.virtual_expander;
  // Has to come before the next statement, which indexes the layout with this column.
  if (layout.active >= expander.virtual_layout.size())
    return ProverError::protocol("fixed_column", "col_idx out of range");
  const bool pinned_bit = expander.virtual_layout[static_cast<size_t>(layout.active)] == ColumnType::Bit;
  if (Status s = fixed[0].validate(pinned_bit, false, 0); !s.ok()) return std::move(s).error();

  // Ordered-bus validation works here without a height, whereas assign_rank_clocks later refuses a
  // table that lacks one.
  const OrderedBusTable table{TableHeight::unknown(), checks, fixed};
  if (Status s = validate_ordered_buses({&table, 1}); !s.ok()) return std::move(s).error();

  // The physical and the virtual column counts are each compared with the expander, because the
  // definition carries all of them and they must agree.
  if (layout.column_layout.size() != expander.num_physical)
    return ProverError::protocol("chiplet", "virtual_expander does not tile column_layout");
  if (expander.virtual_layout.size() != layout.num_virtual_columns)
    return ProverError::protocol("chiplet", "num_columns does not match the virtual column layout");

  ChipletDef def;
  def.name = name();
  def.num_columns = layout.num_virtual_columns;
  def.constraint_ast = std::move(ast);
  def.column_layout = layout.column_layout;
  def.virtual_column_layout = expander.virtual_layout;
  def.fixed_columns = std::move(fixed);
  def.virtual_expander = expander;
  def.permutation_checks = std::move(checks);
  return def;
}

std::optional<ChipletDef> int_arith_def_factory(uint64_t bit_width) {
  // One row and one operation are enough for a catalogue entry, and a bit width the layout rejects
  // simply yields no definition.
  Result<IntArithmeticLayout> layout = IntArithmeticLayout::compute(bit_width, 1, 1);
  if (!layout.ok()) return std::nullopt;
  Result<ChipletDef> def = ArithmeticChiplet::chiplet_def(*layout);
  if (!def.ok()) return std::nullopt;
  return std::move(def).value();
}

}  // namespace morvat
