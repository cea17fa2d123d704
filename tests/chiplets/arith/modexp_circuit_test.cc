/*
 * Holds the modular exponentiation chiplet to exact figures: column types, virtual column
 * positions, root and node counts, degrees, fixed columns and bus sources, so a change to the
 * circuit shows up as a changed number. The tests that need a full chiplet share one instance and
 * only read it, while the chain test builds a four-bit circuit of its own. The generator's order
 * is checked here by arithmetic and again by a Python process. Row pins are checked by expanding
 * each fixed column's shape into the list of rows where it is one.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "chiplets/arith/exp_form.h"
#include "chiplets/arith/exp_form_mul.h"
#include "chiplets/arith/modexp_chiplet.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"
#include "program/chiplet_fingerprint.h"

namespace morvat {
namespace {

// Built on the first call and then shared by the tests of this binary. The pointer is not deleted,
// so references into the chiplet stay valid until the process ends.
const ModexpChiplet& chiplet() {
  static const ModexpChiplet* c = new ModexpChiplet(std::move(ModexpChiplet::create()).value());
  return *c;
}

TEST(ModexpColumnLayout, TypesAndGroupStarts) {
  const ModexpColumnTypes t = modexp_column_layout();
  ASSERT_EQ(t.types.size(), 3446u);
  std::map<uint8_t, size_t> counts;
  for (uint8_t c : t.types) ++counts[c];
  // Counts and samples together describe five runs: 0 to 1 of type 4, 2 to 395 of type 3 (394
  // columns), 396 to 404 of type 4 (2 + 9 = 11), 405 to 443 of type 0 (39) and 444 to 3445 of type
  // 5 (3002).
  EXPECT_EQ(counts, (std::map<uint8_t, size_t>{{0, 39}, {3, 394}, {4, 11}, {5, 3002}}));
  for (size_t i : {0, 1, 396, 397, 403, 404}) EXPECT_EQ(t.types[i], 4) << i;
  for (size_t i : {2, 200, 395}) EXPECT_EQ(t.types[i], 3) << i;
  for (size_t i : {405, 443}) EXPECT_EQ(t.types[i], 0) << i;
  for (size_t i : {444, 3445}) EXPECT_EQ(t.types[i], 5) << i;
  EXPECT_EQ(t.group_starts.front(), 0u);
  EXPECT_EQ(t.group_starts.back(), 3430u);
  EXPECT_TRUE(std::is_sorted(t.group_starts.begin(), t.group_starts.end()));
  EXPECT_EQ(t.group_starts[30], 2874u);
  EXPECT_EQ(t.group_starts[42], 2886u);
}

uint64_t poly_u64(const B128& v, int word) { return word == 0 ? v.lo : v.hi; }

TEST(ExpForm, GeneratorIsTheThirdCandidate) {
  const B128 g = *exp_form_generator();
  EXPECT_EQ(g, (B128{2, 1}));  // X_6 + X_0 in the tower basis
  const B128 poly = tower_to_poly(g);
  EXPECT_EQ(poly_u64(poly, 1), 0xaef934345955030bull);
  EXPECT_EQ(poly_u64(poly, 0), 0xd0a171addd49a6f4ull);
  EXPECT_FALSE(is_primitive_tower(exp_form_candidate(0)));
  EXPECT_FALSE(is_primitive_tower(exp_form_candidate(1)));
  EXPECT_TRUE(is_primitive_tower(exp_form_candidate(2)));
  // ~u128{0} is 2^128 - 1, the order of the field's multiplicative group. An element has that full
  // order exactly when its power to the order is one and its power to order / p differs from one
  // for each prime p dividing it. The product below ties the prime list to the group order.
  EXPECT_EQ(tower_pow(g, ~u128{0}), B128::one());
  for (u128 p : kExpFormPrimes) EXPECT_NE(tower_pow(g, ~u128{0} / p), B128::one());
  u128 product = 1;
  for (u128 p : kExpFormPrimes) product *= p;
  EXPECT_TRUE(product == ~u128{0});

  const std::array<B128, 128> powers = exp_form_powers(g);
  // The table is in the polynomial basis while g is in the tower basis, so entry 0 is compared
  // with the converted value. Each entry is the square of the one before, which makes powers[k]
  // equal to g^(2^k).
  EXPECT_EQ(powers[0], poly);
  for (size_t k = 0; k + 1 < 128; ++k) EXPECT_EQ(powers[k + 1], powers[k] * powers[k]) << k;
  EXPECT_EQ(powers[127] * powers[127], powers[0]);  // g^(2^128) = g
  EXPECT_EQ(chiplet().generator, g);
  EXPECT_EQ(chiplet().powers, powers);
}

// The primitivity of the candidates, decided by an independent script on
// their polynomial forms (Python integers as GF(2)[x] polynomials).
TEST(ExpForm, IndependentScriptAgreesOnTheCandidates) {
  std::string cmd = std::string("python3 ") + MORVAT_TEST_DATA_DIR + "/arith/exp_form_reference.py";
  for (uint64_t j = 0; j < 3; ++j) {
    const B128 p = tower_to_poly(exp_form_candidate(j));
    char hex[40];
    // The high word goes first, zero-padded, so each candidate is one 32-digit argument. A space,
    // 32 digits and the terminator take 34 of the 40 bytes.
    std::snprintf(hex, sizeof hex, " %016llx%016llx", static_cast<unsigned long long>(p.hi),
                  static_cast<unsigned long long>(p.lo));
    cmd += hex;
  }
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  // pclose waits for the script and gives its exit status. The output is read to its end first, so
  // the script cannot be cut off while writing, and whatever it printed is shown if the status is
  // not zero.
  ASSERT_EQ(pclose(pipe), 0) << out;
  EXPECT_EQ(out, "0 rejected\n1 rejected\n2 primitive\n");
}

// Computes the degree of each root in one forward pass, which relies on operands standing before
// the nodes that use them. Cells count 1, sums take the larger operand and products add: x * x + x
// gives max(1 + 1, 1) = 2. Nodes of other kinds keep degree 0, so Scale and Sum nodes are reported
// as failures instead of being silently undercounted.
std::vector<uint64_t> root_degrees(const ConstraintAst& ast) {
  std::vector<uint64_t> deg(ast.nodes.size());
  for (size_t i = 0; i < ast.nodes.size(); ++i) {
    const AstNode& n = ast.nodes[i];
    if (n.is<AstNode::Cell>()) deg[i] = 1;
    if (const auto* a = n.get_if<AstNode::Add>()) deg[i] = std::max(deg[a->a], deg[a->b]);
    if (const auto* m = n.get_if<AstNode::Mul>()) deg[i] = deg[m->a] + deg[m->b];
    EXPECT_FALSE(n.is<AstNode::Scale>() || n.is<AstNode::Sum>());
  }
  std::vector<uint64_t> out;
  for (uint32_t r : ast.roots) out.push_back(deg[r]);
  return out;
}

TEST(ModexpCircuit, Counts) {
  const ChipletDef& d = chiplet().chiplet_circuit.definition;
  EXPECT_EQ(d.name, "ModexpChiplet");
  EXPECT_EQ(d.column_layout.size(), 3446u);
  EXPECT_EQ(d.num_columns, 8553u);
  EXPECT_EQ(d.virtual_column_layout.size(), 8553u);
  // The 37 fixed columns are the 32 phase columns plus init_row, emit, mul_switch, block_end and
  // block_link, whose rows the Pins test checks.
  EXPECT_EQ(d.fixed_columns.size(), 37u);
  EXPECT_TRUE(d.boundary_constraints.empty());
  EXPECT_EQ(d.constraint_ast.roots.size(), 3684u);
  EXPECT_EQ(d.constraint_ast.nodes.size(), 35756u);
  for (size_t r = 0; r < d.constraint_ast.labels.size(); ++r)
    EXPECT_EQ(d.constraint_ast.labels[r], r < 2 ? std::optional<std::string>("boolean") : std::nullopt) << r;

  ASSERT_EQ(d.permutation_checks.size(), 1u);
  const PermutationCheck& e = d.permutation_checks[0];
  EXPECT_EQ(e.bus_id, "bignum_modexp");
  ASSERT_EQ(e.spec.sources.size(), 193u);
  for (size_t i = 0; i < 192; ++i) {
    const auto* c = e.spec.sources[i].kind.get_if<SourceKind::Column>();
    ASSERT_NE(c, nullptr);
    // Three runs of 64 limbs feed the bus in the order modulus, base, result. Their starts 5442,
    // 128 and 4352 are the kModulus, kBase and kOut ranges of the layout, and the selector 5518
    // below is its emit column.
    const uint64_t expected = i < 64 ? 5442 + i : i < 128 ? 128 + (i - 64) : 4352 + (i - 128);
    EXPECT_EQ(c->column, expected);
    EXPECT_EQ(e.spec.sources[i].challenge_label,
              i < 64 ? "zorna_modexp_n" : i < 128 ? "zorna_modexp_base" : "zorna_modexp_result");
  }
  EXPECT_NE(e.spec.sources[192].kind.get_if<SourceKind::EmitRank>(), nullptr);
  EXPECT_EQ(e.spec.sources[192].challenge_label, "zorna_emit_rank");
  EXPECT_EQ(e.spec.selector, std::optional<uint64_t>(5518));

  std::map<uint64_t, size_t> histogram;
  for (uint64_t deg : root_degrees(d.constraint_ast)) ++histogram[deg];
  // The buckets add up to the 3684 roots: 152 + 680 + 676 + 256 + 1920.
  EXPECT_EQ(histogram, (std::map<uint64_t, size_t>{{1, 152}, {2, 680}, {3, 676}, {4, 256}, {5, 1920}}));
  EXPECT_EQ(d.constraint_ast.degree(), 5u);

  // The expander: the entries in declaration order.
  ASSERT_TRUE(d.virtual_expander.has_value());
  const std::vector<ExpanderEntryRecord> entries = d.virtual_expander->entry_list();
  std::vector<EntryListKind> kinds;
  for (const ExpanderEntryRecord& r : entries) kinds.push_back(r.kind);
  using K = EntryListKind;
  EXPECT_EQ(kinds, (std::vector<K>{K::ExpandBits, K::PassThrough, K::ExpandBits, K::ExpandBits, K::PassThrough,
                                   K::ExpandBits, K::ExpandBits, K::ExpandBits, K::ExpandBits, K::ReusedPassThrough,
                                   K::ReusedPassThrough, K::ReusedPassThrough, K::ReusedPassThrough, K::ControlBits,
                                   K::PassThrough}));
  // The last two entries cover the tail of the virtual columns. The 39 control bits are 5512 to
  // 5550, from gap_carry_in through the phase columns, and the 3002 passed-through columns run
  // from 5551 to 8552.
  EXPECT_EQ(entries.back().start_or_count, 3002u);
  EXPECT_EQ(entries[13].start_or_count, 39u);
}

TEST(ModexpCircuit, LayoutPositions) {
  const ModexpLayout& l = chiplet().layout;
  // In each Packed the last two numbers multiply to the second, as in 64 * 32 = 2048 or 8 * 64 =
  // 512. Ranges follow each other without holes: 256 + 2048 = 2304 starts the modulus bits, and
  // 2304 + 2048 = 4352 starts the kOut limbs.
  EXPECT_EQ(l.mul, (Packed{256, 2048, 130, 64, 32}));
  EXPECT_EQ(l.modulus, (Packed{2304, 2048, 194, 64, 32}));
  EXPECT_EQ(l.sel_limbs_bits, (Packed{4480, 192, 386, 6, 32}));
  EXPECT_EQ(l.digits, (Packed{4672, 128, 392, 4, 32}));
  EXPECT_EQ(l.carry_lo, (Packed{4800, 512, 396, 8, 64}));
  EXPECT_EQ(l.carry_hi_bits, (ColRange{5312, 64}));
  EXPECT_EQ(l.word_bits[1], (ColRange{64, 64}));
  using L = ModexpLayout;
  EXPECT_EQ(l.limbs[L::kBase], (ColRange{128, 64}));
  EXPECT_EQ(l.limbs[L::kAcc], (ColRange{192, 64}));
  EXPECT_EQ(l.limbs[L::kMul], (ColRange{5378, 64}));
  EXPECT_EQ(l.limbs[L::kModulus], (ColRange{5442, 64}));
  EXPECT_EQ(l.limbs[L::kOut], (ColRange{4352, 64}));
  EXPECT_EQ(l.limbs[L::kGap], (ColRange{4416, 64}));
  EXPECT_EQ(l.sel_limbs, (ColRange{5506, 6}));
  EXPECT_EQ(l.acc_word, 5376u);
  EXPECT_EQ(l.gap_carry_in, 5512u);
  EXPECT_EQ(l.emit, 5518u);
  EXPECT_EQ(l.phase, (ColRange{5519, 32}));
  EXPECT_EQ(l.word_exp[0], (ColRange{5551, 32}));
  EXPECT_EQ(l.word_sq[1], (ColRange{5646, 31}));
  EXPECT_EQ(l.prod[0], (ColRange{5677, 1024}));
  EXPECT_EQ(l.prod[1], (ColRange{6701, 1024}));
  EXPECT_EQ(l.colsum[1], (ColRange{7789, 64}));
  EXPECT_EQ(l.colsum_high[0], (ColRange{7853, 64}));
  EXPECT_EQ(l.carry_in_lo[0], 7981u);
  EXPECT_EQ(l.carry_in_hi[1], 7984u);
  EXPECT_EQ(l.carry_out_hi[1], 7992u);
  EXPECT_EQ(l.digit_exp[0], (ColRange{7993, 16}));
  // Eight runs of 34 columns start at 8057, so run 7 starts at 8295 and ends at 8329, where
  // carry_shift begins. The final range below ends at 8537 + 16 = 8553, the total number of
  // virtual columns.
  EXPECT_EQ(l.carry_exp[7], (ColRange{8057 + 7 * 34, 34}));
  EXPECT_EQ(l.carry_shift[0], (ColRange{8329, 16}));
  EXPECT_EQ(l.sel_exp[5], (ColRange{8537, 16}));
}

// The value of a pinned column on a row, as the shape defines it.
B256 pin_value(const FixedColumn& f, uint64_t row) {
  if (f.shape.get_if<FixedShapeKind::FirstRow>()) return row == 0 ? B256::one() : B256::zero();
  if (const auto* s = f.shape.get_if<FixedShapeKind::Sparse>()) {
    for (const auto& e : s->entries)
      if (e.row == row) return e.value;
    return B256::zero();
  }
  // A cadence repeats its values every stride rows, count times, starting at origin, and is zero
  // outside that span. With origin 0 and stride 32, row 63 reads values[31]. A shape of any other
  // kind also reads as zero.
  const auto* c = f.shape.get_if<FixedShapeKind::Cadence>();
  if (c == nullptr || row < c->origin || row >= c->origin + c->stride * c->count) return B256::zero();
  return c->values[(row - c->origin) % c->stride];
}

// Lists in ascending order the rows where the column is pinned to exactly one. Rows pinned to
// another non-zero value are left out, and a column without a pin gives an empty list.
std::vector<uint64_t> ones_of(uint64_t column) {
  const ChipletDef& d = chiplet().chiplet_circuit.definition;
  std::vector<uint64_t> rows;
  for (const FixedColumn& f : d.fixed_columns)
    if (f.col_idx == column)
      for (uint64_t r = 0; r < kModexpRows; ++r)
        if (pin_value(f, r) == B256::one()) rows.push_back(r);
  return rows;
}

TEST(ModexpCircuit, Pins) {
  const ModexpLayout& l = chiplet().layout;
  EXPECT_EQ(ones_of(l.init_row), std::vector<uint64_t>{0});
  EXPECT_EQ(ones_of(l.emit), std::vector<uint64_t>{543});
  EXPECT_EQ(ones_of(l.mul_switch), std::vector<uint64_t>{511});
  std::vector<uint64_t> ends;
  // Blocks are 32 rows long, so their last rows are 31, 63 and so on. The emit row 543 and the
  // switch row 511 are both such rows. block_link is the same list without the final row, which
  // has no block after it.
  for (uint64_t r = 31; r < kModexpRows; r += 32) ends.push_back(r);
  EXPECT_EQ(ones_of(l.block_end), ends);
  ends.pop_back();
  EXPECT_EQ(ones_of(l.block_link), ends);
  for (uint64_t m = 0; m < 32; ++m) {
    const std::vector<uint64_t> rows = ones_of(l.phase.at(m));
    ASSERT_EQ(rows.size(), 32u);
    for (uint64_t r : rows) EXPECT_EQ(r % 32, m);
  }
}

TEST(ModexpChiplet, LayoutMismatchIsRefused) {
  const ModexpColumnTypes expected = modexp_column_layout();
  std::vector<ColumnType> declared = chiplet().chiplet_circuit.definition.column_layout;
  EXPECT_TRUE(check_modexp_layout(declared, expected).ok());
  auto message = [&](const std::vector<ColumnType>& d) {
    const Status s = check_modexp_layout(d, expected);
    return s.ok() ? std::string("ok") : s.error().message();
  };
  const std::string refused = "Protocol error (modexp_chiplet): physical layout diverged from the circuit declaration";
  std::vector<ColumnType> changed = declared;
  // Each case starts again from the accepted layout and breaks one thing: a type, one column too
  // many, one too few. All three must give the same message.
  changed[405] = ColumnType::B8;
  EXPECT_EQ(message(changed), refused);
  changed = declared;
  changed.push_back(ColumnType::B128);
  EXPECT_EQ(message(changed), refused);
  changed = declared;
  changed.pop_back();
  EXPECT_EQ(message(changed), refused);
}

TEST(ModexpChiplet, DefinitionFactory) {
  const std::optional<ChipletDef> d = modexp_def_factory();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->constraint_ast.roots.size(), 3684u);
  // The factory builds its definition separately from the shared chiplet, so equal fingerprints
  // show that construction is repeatable.
  EXPECT_EQ(chiplet_fingerprint(*d), chiplet_fingerprint(chiplet().chiplet_circuit.definition));
  EXPECT_TRUE(chiplet().chiplet_circuit.into_chiplet_def().ok());
}

TEST(ExpChain, PreconditionsAreFaults) {
  CircuitBuilder b = std::move(CircuitBuilder::create("chain", 4)).value();
  const ColRange bits = b.add_columns(4, ColumnType::Bit);
  const ColRange accs = b.add_columns(2, ColumnType::B128);
  AstCell& ast = b.ast();
  const std::vector<Expr> e = Expr::cells(ast, bits), a = Expr::cells(ast, accs);
  const std::vector<B256> p(4);
  // A chain takes one accumulator for every two bits and one power for each bit: here 4 bits, 2
  // accumulators and 4 powers. Three bits or three powers break that and must throw.
  EXPECT_THROW(exp_chain_layout(ast, std::span(e).subspan(0, 3), a, p), InternalFault);
  EXPECT_THROW(exp_chain_layout(ast, e, a, std::span(p).subspan(0, 3)), InternalFault);
  exp_chain_layout(ast, e, a, p);
  // Counted after all three calls, so these totals also show that the two refused calls left no
  // root or node behind. The 6 are the cells of the 4 bits and 2 accumulators.
  EXPECT_EQ(ast.num_roots(), 2u);
  EXPECT_EQ(ast.num_nodes(), 6u + 1 + 18);
}

}  // namespace
}  // namespace morvat
