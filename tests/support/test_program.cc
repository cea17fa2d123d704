/*
 * Draws a witness from one seeded generator and describes it as a program whose constraints,
 * boundary rows and buses it satisfies. Chiplet B's values come first, main's columns are partly
 * computed from them, and chiplet A copies two of main's columns, which is what balances the
 * buses. Each table is serialised into raw byte columns, whose insertion order gives the column
 * numbers used by constraints and endpoints, and owned_trace turns those bytes into traces. Errors
 * from the library calls are rethrown as exceptions.
 */
#include "tests/support/test_program.h"

#include <cstring>
#include <random>
#include <stdexcept>

#include "field/subfield_embedding.h"
#include "field/tower_basis.h"
#include "program/virtual_expander.h"

namespace morvat::test {
namespace {

constexpr const char* kWaiver = "see tests/support/test_program.cc: the keys of each side are distinct by construction";

// Little-endian cells of one column.
class Cells {
 public:
  Cells(ColumnType type, uint64_t rows) : type_(type), bytes_(rows * cell_bytes(type)) {}
  // Copies the low bytes of v, so it relies on a little-endian host; a B32 cell at row 3 fills
  // bytes 12 to 15.
  void set(uint64_t row, uint64_t v) { std::memcpy(&bytes_[row * width()], &v, std::min<size_t>(8, width())); }
  // Assumes 16-byte cells whatever type_ says, so it fits B128 columns only.
  void set128(uint64_t row, const B128& v) {
    std::memcpy(&bytes_[row * 16], &v.lo, 8);
    std::memcpy(&bytes_[row * 16 + 8], &v.hi, 8);
  }
  ColumnType type() const { return type_; }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  size_t width() const { return cell_bytes(type_); }
  ColumnType type_;
  std::vector<uint8_t> bytes_;
};

B128 random128(std::mt19937_64& g) { return {g(), g()}; }
B256 tower_of(const B128& v) { return poly_to_tower(B256::from_b128(v)); }
// Bit j of the cell after embedding and the change to the tower basis, not bit j of the stored
// integer. j must be below 128; j = 70 reads bit 6 of hi.
bool coordinate(uint16_t cell, unsigned j) {
  const B128 t = poly_to_tower(embed_b16_cell(cell));
  return ((j < 64 ? t.lo >> j : t.hi >> (j - 64)) & 1) != 0;
}

struct Table {
  std::vector<ColumnType> types;
  std::vector<std::vector<uint8_t>> cells;
  void add(Cells c) {
    types.push_back(c.type());
    cells.push_back(std::move(c.bytes()));
  }
};

}  // namespace

BusSource bus_source(SourceKind::Value kind) { return {SourceKind{std::move(kind)}, ""}; }

// Sources keep the order of columns, so both sides of a bus must list matching columns in the same
// order.
PermutationCheck lookup_endpoint(std::string bus_id, std::vector<uint64_t> columns) {
  PermutationCheck e;
  e.bus_id = std::move(bus_id);
  e.spec.kind = BusKind::Lookup;
  for (uint64_t c : columns) e.spec.sources.push_back(bus_source(SourceKind::Column{c}));
  return e;
}

PermutationCheck permutation_endpoint(std::string bus_id, uint64_t column, std::optional<uint64_t> selector) {
  PermutationCheck e;
  e.bus_id = std::move(bus_id);
  e.spec.kind = BusKind::Permutation;
  e.spec.sources.push_back(bus_source(SourceKind::Column{column}));
  e.spec.clock_waiver_reason = kWaiver;
  e.spec.selector = selector;
  return e;
}

// Needs one entry in cells for each type, in the same order.
ColumnTrace owned_trace(uint64_t num_vars, std::span<const ColumnType> types,
                        const std::vector<std::vector<uint8_t>>& cells) {
  Result<ColumnTrace> trace = ColumnTrace::create_owned(num_vars);
  if (!trace) throw std::runtime_error(trace.error().message());
  const uint64_t rows = uint64_t{1} << num_vars;
  for (size_t c = 0; c < types.size(); ++c) {
    TraceColumn col = TraceColumn::allocate(types[c], rows);
    // The sizes must agree exactly before the copy, which would otherwise overrun a buffer or
    // leave cells unset.
    if (cells[c].size() != col.size_bytes()) throw std::runtime_error("owned_trace: a column of another size");
    std::memcpy(col.mutable_data(), cells[c].data(), cells[c].size());
    if (Status s = trace->add_column(std::move(col)); !s.ok()) throw std::runtime_error(s.error().message());
  }
  return std::move(trace).value();
}

TestProgram build_test_program(uint64_t main_vars, uint64_t seed) {
  if (main_vars < 2) throw std::invalid_argument("build_test_program: at least 2 variables");
  // The order of draws is part of the result: an added or moved g() call changes the values drawn
  // after it for a given seed.
  std::mt19937_64 g(seed);
  const uint64_t n = uint64_t{1} << main_vars;
  const uint64_t half = n / 2;

  // Chiplet B first: main's m8 carries its b0 and b1.
  std::vector<B128> b0(half), b1(half), b3(half);
  std::vector<uint64_t> b2(half);
  for (uint64_t j = 0; j < half; ++j) {
    b0[j] = random128(g);
    b2[j] = g();
    const B128 e = embed_b64_cell(b2[j]);
    // In characteristic 2 a value added to itself is zero, so this choice makes b0 + b1 + b2^2
    // vanish.
    b1[j] = b0[j] + e * e;
  }

  // Main.
  std::vector<B128> m0(n), m1(n), m12(n);
  std::vector<uint32_t> m3(n), m4(n);
  std::vector<uint8_t> m6(n), m7(n);
  std::vector<uint64_t> m10(n);
  for (uint64_t i = 0; i < n; ++i) {
    m0[i] = random128(g);
    m1[i] = random128(g);
    m3[i] = static_cast<uint32_t>(g());
    m4[i] = static_cast<uint32_t>(g());
    m6[i] = static_cast<uint8_t>(g() & 1);
    m7[i] = static_cast<uint8_t>(g());
    m10[i] = g();
  }
  m12[0] = random128(g);
  // Running sum from a random start; it stops at row n - 1, whose successor would be row 0, where
  // the sum need not close.
  for (uint64_t i = 0; i + 1 < n; ++i) m12[i + 1] = m12[i] + m1[i];
  // Takes main's even rows, b3[3] = m1[6], the same rows that m9 selects.
  for (uint64_t j = 0; j < half; ++j) b3[j] = m1[2 * j];

  Table main;
  {
    Cells c0(ColumnType::B128, n), c1(ColumnType::B128, n), c2(ColumnType::B128, n), c3(ColumnType::B32, n),
        c4(ColumnType::B32, n), c5(ColumnType::B128, n), c6(ColumnType::Bit, n), c7(ColumnType::B8, n),
        c8(ColumnType::B128, n), c9(ColumnType::Bit, n), c10(ColumnType::B64, n), c11(ColumnType::Bit, n),
        c12(ColumnType::B128, n);
    for (uint64_t i = 0; i < n; ++i) {
      c0.set128(i, m0[i]);
      c1.set128(i, m1[i]);
      // The index wraps because the m0 constraint has no gate and must also hold on the last row,
      // whose next row is row 0.
      c2.set128(i, m0[(i + 1) % n] + m0[i]);
      c3.set(i, m3[i]);
      c4.set(i, m4[i]);
      c5.set128(i, embed_b32_cell(m3[i]) * embed_b32_cell(m4[i]));
      c6.set(i, m6[i]);
      c7.set(i, m7[i]);
      // With n = 8, rows 0 to 3 hold b0[0..3] and rows 4 to 7 hold b1[0..3].
      c8.set128(i, i < half ? b0[i] : b1[i - half]);
      // Must equal the Periodic pattern (1, 0) declared for column 9 below.
      c9.set(i, (i % 2 == 0) ? 1 : 0);
      c10.set(i, m10[i]);
      // Zero on the last row alone, which switches off the m12 constraint where the running sum
      // wraps.
      c11.set(i, i + 1 < n ? 1 : 0);
      c12.set128(i, m12[i]);
    }
    for (Cells* c : {&c0, &c1, &c2, &c3, &c4, &c5, &c6, &c7, &c8, &c9, &c10, &c11, &c12}) main.add(std::move(*c));
  }

  Program p;
  p.name = "tableprover_test";
  p.column_layout = main.types;
  p.virtual_column_layout = main.types;
  p.num_columns = main.types.size();
  p.num_public_inputs = 1;
  {
    ConstraintAst& a = p.constraint_ast;
    // The second argument picks the row: false reads the current one, true the next.
    auto c = [&](uint64_t k) { return a.intern_cell(k, false); };
    auto cn = [&](uint64_t k) { return a.intern_cell(k, true); };
    a.add_root(a.push(AstNode::sum({cn(0), c(0), c(2)})), "m0 steps by m2");
    // This product node is shared by the m5 root and the degree 3 root.
    const uint32_t x = a.push(AstNode::mul(c(3), c(4)));
    a.add_root(a.push(AstNode::add(x, c(5))), "m5 = m3 m4");
    a.add_root(a.push(AstNode::add(a.push(AstNode::mul(c(6), c(6))), c(6))), "m6 is a bit");
    // Equals m6 (m3 m4 + m5), so it holds wherever the m5 root does and serves to raise the
    // degree.
    a.add_root(a.push(AstNode::add(a.push(AstNode::mul(x, c(6))), a.push(AstNode::mul(c(5), c(6))))), "degree 3");
    a.add_root(a.push(AstNode::mul(c(11), a.push(AstNode::sum({cn(12), c(12), c(1)})))), "m12 sums m1");
  }
  std::vector<B256> public_inputs = {tower_of(m0[0])};
  // Each entry gives a target, a column and a row. The constant is read from the drawn m6, so the
  // last row matches whichever bit came up.
  p.boundary_constraints = {
      {BoundaryTarget{BoundaryTarget::PublicInput{0}}, 0, 0},
      {BoundaryTarget{BoundaryTarget::Constant{m6[n - 1] ? B256::one() : B256::zero()}}, 6, n - 1},
  };
  p.fixed_columns = {
      {FixedShapeKind{FixedShapeKind::Periodic{{B256::one(), B256::zero()}, 2}}, 9},
      {FixedShapeKind{FixedShapeKind::LastRow{}}, 11},
  };
  p.permutation_checks = {lookup_endpoint("lk", {7, 10}), permutation_endpoint("pm", 8),
                          permutation_endpoint("ps", 1, 9)};

  // Chiplet A.
  Table ta;
  // Declared outside the block because the boundary constraint further down needs its last value.
  std::vector<uint8_t> a1(n);
  {
    Cells c0(ColumnType::B16, n), c1(ColumnType::B8, n), c2(ColumnType::B32, n), c3(ColumnType::B128, n),
        c4(ColumnType::B64, n);
    for (uint64_t i = 0; i < n; ++i) {
      const uint16_t a0 = static_cast<uint16_t>(g());
      const uint32_t a2 = static_cast<uint32_t>(g());
      // a1 and a4 repeat m7 and m10 row for row, which balances "lk"; a0 and a2 are free draws.
      a1[i] = m7[i];
      c0.set(i, a0);
      c1.set(i, a1[i]);
      c2.set(i, a2);
      // The product of two bits and a2: a2 itself when both coordinates are 1, otherwise zero.
      c3.set128(i, coordinate(a0, 0) && coordinate(a0, 1) ? embed_b32_cell(a2) : B128{});
      c4.set(i, m10[i]);
    }
    for (Cells* c : {&c0, &c1, &c2, &c3, &c4}) ta.add(std::move(*c));
  }
  ChipletDef a;
  a.name = "tableprover_chiplet_a";
  a.column_layout = ta.types;
  // The expanded layout puts the whole a0 at 0, its 16 bits at 1 to 16, then a1 at 17, a2 at 18,
  // a3 at 19 and a4 at 20. The constraint, boundary and bus of this chiplet use these numbers, not
  // the stored ones 0 to 4.
  Result<VirtualExpander> ex = VirtualExpander{}
                                   .pass_through(1, ColumnType::B16)
                                   .reuse_expand_bits(0, 1)
                                   .pass_through(1, ColumnType::B8)
                                   .pass_through(1, ColumnType::B32)
                                   .pass_through(1, ColumnType::B128)
                                   .pass_through(1, ColumnType::B64)
                                   .finish();
  if (!ex) throw std::runtime_error(ex.error().message());
  a.virtual_expander = std::move(ex).value();
  a.num_columns = a.virtual_expander->virtual_layout.size();
  {
    ConstraintAst& ast = a.constraint_ast;
    auto c = [&](uint64_t k) { return ast.intern_cell(k, false); };
    ast.add_root(ast.push(AstNode::add(ast.push(AstNode::mul(ast.push(AstNode::mul(c(1), c(2))), c(18))), c(19))),
                 "a3 = bit0 bit1 a2");
  }
  a.boundary_constraints = {{BoundaryTarget{BoundaryTarget::Constant{tower_of(embed_b8_cell(a1[n - 1]))}}, 17, n - 1}};
  a.permutation_checks = {lookup_endpoint("lk", {17, 20})};

  // Chiplet B.
  Table tb;
  {
    Cells c0(ColumnType::B128, half), c1(ColumnType::B128, half), c2(ColumnType::B64, half),
        c3(ColumnType::B128, half);
    for (uint64_t j = 0; j < half; ++j) {
      c0.set128(j, b0[j]);
      c1.set128(j, b1[j]);
      c2.set(j, b2[j]);
      c3.set128(j, b3[j]);
    }
    for (Cells* c : {&c0, &c1, &c2, &c3}) tb.add(std::move(*c));
  }
  ChipletDef b;
  b.name = "tableprover_chiplet_b";
  b.column_layout = tb.types;
  b.virtual_column_layout = tb.types;
  b.num_columns = tb.types.size();
  {
    ConstraintAst& ast = b.constraint_ast;
    auto c = [&](uint64_t k) { return ast.intern_cell(k, false); };
    ast.add_root(ast.push(AstNode::sum({c(0), c(1), ast.push(AstNode::mul(c(2), c(2)))})), "b1 = b0 + b2^2");
  }
  // The two "pm" endpoints supply half keys each, together the n keys of m8; "ps" supplies half
  // keys for the n / 2 rows selected in main.
  b.permutation_checks = {permutation_endpoint("pm", 0), permutation_endpoint("pm", 1),
                          permutation_endpoint("ps", 3)};

  for (ChipletDef* def : {&a, &b}) {
    // Validation consumes the definition, so a and b are not to be read after this loop.
    Result<ChipletDef> checked = ChipletDef::validate(std::move(*def));
    if (!checked) throw std::runtime_error(checked.error().message());
    p.chiplet_defs.push_back(std::move(checked).value());
  }
  std::vector<ColumnTrace> chiplets;
  // Same order as chiplet_defs. Traces hold the stored columns, so A gets 5 here and not its
  // expanded layout; B has half the rows, hence one variable less.
  chiplets.push_back(owned_trace(main_vars, ta.types, ta.cells));
  chiplets.push_back(owned_trace(main_vars - 1, tb.types, tb.cells));
  return TestProgram{std::move(p), std::move(public_inputs), owned_trace(main_vars, main.types, main.cells),
                     std::move(chiplets), main_vars};
}

// row must be below 2^main_vars; it is not checked.
void break_main_witness(TestProgram& program, uint64_t row) {
  TraceColumn& m5 = program.main_trace.columns()[5];
  // Flips the lowest bit of the 16-byte cell, so a second call on the same row restores it. Where
  // m6 is 1 the degree 3 constraint fails too.
  m5.mutable_data()[row * 16] ^= 1;
}

}  // namespace morvat::test
