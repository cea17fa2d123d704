/*
 * Checks bit-level arithmetic circuits by brute force against plain integer arithmetic. A test
 * declares input bits and then auxiliary bits through Gadget, lets the circuit function add its
 * roots, and passes expect_exactly an integer relation whose Reader takes the operands in the
 * order the inputs were declared. For each input assignment a witness must exist exactly when the
 * relation holds, and the generic evaluator must agree with the bit solver. The remaining tests
 * pin root counts, digit expansions, scratch widths and the fault texts for lists of wrong length.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/internal_fault.h"
#include "program/ast_evaluator.h"
#include "program/limb_gadgets.h"
#include "tests/support/bit_circuit_solver.h"
#include "tests/support/fault_of.h"

namespace morvat {
namespace {

using test::fault_of;

// A circuit of Bit columns: inputs declared first, auxiliary bits after.
class Gadget {
 public:
  Gadget() : b_(std::move(CircuitBuilder::create("gadget", 1)).value()) {}

  AstCell& ast() { return b_.ast(); }
  // Inputs must form a prefix of the columns, because the solver is told only how many there are.
  // After three inputs and two auxiliary bits, five columns are declared but inputs_ is 3, so
  // another input call fails the check.
  Bits input(uint64_t n) {
    EXPECT_EQ(b_.num_virtual_columns(), inputs_) << "inputs come first";
    inputs_ += n;
    return columns(n);
  }
  Bits aux(uint64_t n) { return columns(n); }
  // Two lists declared bit by bit in turn (a_0, b_0, a_1, b_1, ...), each
  // bit of one forced right after its partner.
  std::pair<Bits, Bits> interleaved(uint64_t na, uint64_t nb) {
    // The longer list simply continues when the shorter runs out: na = 3 and nb = 1 declare a_0,
    // b_0, a_1, a_2.
    Bits a, b;
    for (uint64_t i = 0; i < std::max(na, nb); ++i) {
      if (i < na) a.push_back(columns(1)[0]);
      if (i < nb) b.push_back(columns(1)[0]);
    }
    return {a, b};
  }
  uint64_t inputs() const { return inputs_; }
  uint64_t columns_declared() const { return b_.num_virtual_columns(); }
  // Returns a copy of the arena, so it must be taken after the circuit has added its roots; later
  // additions do not reach it.
  ConstraintAst arena() {
    return ast().with([](const ConstraintAst& a) { return a; });
  }

 private:
  Bits columns(uint64_t n) { return Expr::cells(b_.ast(), b_.add_columns(n, ColumnType::Bit)); }

  CircuitBuilder b_;
  uint64_t inputs_ = 0;
};

// Reads the unsigned integer of `width` input bits from `offset`.
struct Reader {
  // Held by reference, so the bit vector must outlive the reader.
  const std::vector<uint8_t>& bits;
  uint64_t offset = 0;
  // The lowest bit comes first: bits 1, 0, 1 read with width 3 give 5. Each call moves on by its
  // width, so calls must follow the order of the g.input calls.
  uint64_t next(uint64_t width) {
    uint64_t v = 0;
    for (uint64_t i = 0; i < width; ++i) v |= uint64_t{bits[offset + i]} << i;
    offset += width;
    return v;
  }
};

// Every assignment of the inputs extends to one on which all roots vanish
// exactly when the relation holds; the assignments found make every root
// vanish under the generic evaluator too, and the bit model agrees with the
// generic evaluator on random assignments.
void expect_exactly(Gadget& g, const std::function<bool(Reader&)>& relation, const std::string& what) {
  const ConstraintAst ast = g.arena();
  const uint64_t columns = g.columns_declared(), inputs = g.inputs();
  // Bounds the loop below at 2^20 assignments, about a million solver runs.
  ASSERT_LE(inputs, 20u) << what;
  Result<AstEvaluator> made = AstEvaluator::create(ast);
  ASSERT_TRUE(made.ok()) << what;
  const AstEvaluator& ev = *made;
  test::BitCircuitSolver solver(ast, columns, inputs);
  auto as_field = [](const std::vector<uint8_t>& bits) {
    std::vector<B256> v;
    for (uint8_t b : bits) v.push_back(b ? B256::one() : B256::zero());
    return v;
  };

  uint64_t mismatches = 0, satisfied = 0;
  // Bit i of m is input i. For a two-bit chain, m = 54 = 0b110110 splits into a = 2, b = 1 and
  // result = 3, for which addition holds. Five mismatches end the loop, to keep a broken circuit
  // from flooding the log.
  for (uint64_t m = 0; m < (uint64_t{1} << inputs) && mismatches < 5; ++m) {
    std::vector<uint8_t> in(static_cast<size_t>(inputs));
    for (uint64_t i = 0; i < inputs; ++i) in[i] = (m >> i) & 1;
    Reader r{in};
    const bool want = relation(r);
    const std::optional<std::vector<uint8_t>> w = solver.witness(in);
    if (w.has_value() != want) {
      ++mismatches;
      ADD_FAILURE() << what << ": inputs " << m << (want ? " hold but no witness exists" : " fail but a witness exists");
    }
    if (!w) continue;
    ++satisfied;
    const std::vector<B256> cells = as_field(*w);
    // The same cells serve as current and next row.
    for (const B256& root : ev.evaluate_roots({cells, cells})) EXPECT_TRUE(root.is_zero()) << what << " " << m;
  }
  // Without this, a relation that never holds and a circuit that never has a witness would agree
  // on every input and pass.
  EXPECT_GT(satisfied, 0u) << what;

  // Seeding from the circuit's size makes a failing run repeatable.
  std::mt19937_64 rng(columns * 7919 + inputs);
  for (int t = 0; t < 64; ++t) {
    std::vector<uint8_t> full(static_cast<size_t>(columns));
    // Auxiliary bits are random too, so most such assignments break some constraint, and nonzero
    // roots get compared as well as vanishing ones.
    for (auto& b : full) b = rng() & 1;
    const std::vector<uint8_t> bits = solver.roots_on(full);
    const std::vector<B256> roots = ev.evaluate_roots({as_field(full), as_field(full)});
    ASSERT_EQ(bits.size(), roots.size());
    for (size_t i = 0; i < roots.size(); ++i) ASSERT_EQ(bits[i] != 0, !roots[i].is_zero()) << what;
  }
}

std::string name(const char* gadget, std::initializer_list<uint64_t> params) {
  std::string s = gadget;
  for (uint64_t p : params) {
    s += ' ';
    s += std::to_string(p);
  }
  return s;
}

TEST(LimbGadgetsExhaustive, ChainAddsAndSubtractsModuloTwoToTheN) {
  for (bool subtract : {false, true})
    for (uint64_t n = 0; n <= 5; ++n) {
      Gadget g;
      const Bits a = g.input(n), b = g.input(n), result = g.input(n);
      const Bits carries = g.aux(n);
      chain(g.ast(), a, b, result, carries, subtract);
      EXPECT_EQ(g.ast().num_roots(), 2 * n);
      const uint64_t mask = (uint64_t{1} << n) - 1;
      expect_exactly(
          g,
          [&](Reader& r) {
            const uint64_t x = r.next(n), y = r.next(n), z = r.next(n);
            // Unsigned wraparound followed by the mask gives the result modulo 2^n. With n = 3, 2
            // - 5 wraps to a number whose low three bits are 5; the final carry or borrow is
            // dropped.
            return z == ((subtract ? x - y : x + y) & mask);
          },
          name(subtract ? "chain sub" : "chain add", {n}));
    }
}

TEST(LimbGadgetsExhaustive, RangeCheckBoundsByTheConstant) {
  for (uint64_t n = 1; n <= 5; ++n) {
    std::vector<uint32_t> bounds;
    // The largest bound is 2^n itself, which each n-bit value satisfies; n = 3 runs from 1 to 8.
    for (uint32_t b = 1; b <= (1u << n); ++b) bounds.push_back(b);
    for (uint32_t bound : bounds) {
      Gadget g;
      const Bits x = g.input(n);
      // One borrow bit fewer than the width, so for n = 1 the list is empty.
      range_check(g.ast(), x, g.aux(n - 1), bound);
      EXPECT_EQ(g.ast().num_roots(), n);
      expect_exactly(
          g, [&](Reader& r) { return r.next(n) < bound; }, name("range_check", {n, bound}));
    }
  }
}

TEST(LimbGadgetsExhaustive, ModAddReducesOnceByTheFlag) {
  for (uint64_t n = 1; n <= 5; ++n) {
    std::vector<uint32_t> moduli;
    // At n = 5 there are 15 input bits, or 32768 assignments for each modulus, so only five moduli
    // are tried there; smaller widths try them all.
    for (uint32_t p = 1; p < (1u << n); ++p)
      if (n < 5 || p == 1 || p == 3 || p == 17 || p == 29 || p == 31) moduli.push_back(p);
    for (uint32_t p : moduli) {
      Gadget g;
      const Bits a = g.input(n), b = g.input(n), result = g.input(n);
      const Expr flag = g.aux(1)[0];
      Bits carry = g.aux(n), borrow = g.aux(n), range = g.aux(n - 1);
      mod_add(g.ast(), a, b, result, {carry, borrow, flag, range}, p);
      EXPECT_EQ(g.ast().num_roots(), 4 * n + 1);
      expect_exactly(
          g,
          [&](Reader& r) {
            const uint64_t x = r.next(n), y = r.next(n), z = r.next(n);
            // Accepts a + b or a + b - p, whichever is below p. With p = 5, 4 + 3 gives 2, while 7
            // + 6 has no valid result because 13 - 5 = 8 is still too large. Adding p to z instead
            // of subtracting it from the sum avoids unsigned underflow.
            return z < p && (z == x + y || z + p == x + y);
          },
          name("mod_add", {n, p}));
    }
  }
}

TEST(LimbGadgetsExhaustive, SchoolbookMulMultiplies) {
  const std::pair<uint64_t, uint64_t> shapes[] = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {3, 1}, {1, 3}, {3, 2},
                                                  {2, 3}, {3, 3}, {4, 2}, {2, 4}, {5, 1}, {1, 5}};
  for (auto [na, nb] : shapes) {
    const SchoolbookMulLayout layout = schoolbook_mul_layout(na, nb);
    Gadget g;
    const Bits a = g.input(na), b = g.input(nb), result = g.input(layout.result_width);
    SchoolbookScratch scratch;
    scratch.pp0 = g.aux(layout.pp0_width);
    // Each further bit of b takes one stage, so nb = 1 skips the loop and needs just pp0.
    for (uint64_t k = 1; k < nb; ++k) {
      const bool last = k + 1 == nb;
      // The last stage writes into the result and has no sums entry, so sum_widths must not be
      // indexed for it: nb = 3 has two carry lists but one sum list.
      auto [carries, sums] = g.interleaved(layout.carry_widths[k - 1], last ? 0 : layout.sum_widths[k - 1]);
      scratch.carries.push_back(carries);
      if (!last) scratch.sums.push_back(sums);
    }
    schoolbook_mul(g.ast(), a, b, result, scratch);
    expect_exactly(
        g,
        [&](Reader& r) {
          const uint64_t x = r.next(na), y = r.next(nb);
          // Reads na + nb bits where the layout's result_width were declared, so the two must be
          // equal, and the full product is compared without a mask.
          return r.next(na + nb) == x * y;
        },
        name("schoolbook_mul", {na, nb}));
  }
}

// The auxiliary bits of mul_const (and of the product as an output) in an
// order that forces each right after the bits it depends on.
struct MulConstColumns {
  // One list for each step but the last, which writes to the product: two fewer than the digits
  // when there are at least two.
  std::vector<Bits> step_results;
  // One list for each digit after the first, since the leading digit needs no chain.
  std::vector<Bits> step_carries;
  Bits product;
};
// Pass a product that is already declared as input bits, or null to have it declared here as
// auxiliary bits. For c = 11 = 16 - 4 - 1 there are three digits, which gives two carry lists and
// one step result.
MulConstColumns mul_const_columns(Gadget& g, const MulConstLayout& layout, const Bits* given_product) {
  MulConstColumns out;
  const size_t k = layout.digits.size();
  for (size_t s = 1; s < k; ++s) {
    const uint64_t w = layout.chain_widths[s - 1];
    const bool last = s + 1 == k;
    // The product bits already exist, so this step needs only its carries.
    if (last && given_product) {
      out.step_carries.push_back(g.aux(w));
      continue;
    }
    const uint64_t target = last ? layout.result_width : layout.step_result_widths[s - 1];
    auto [carries, targets] = g.interleaved(w, target);
    // The entry in step_results is made only for a step that is not last, which keeps the list at
    // the length mul_const checks.
    out.step_carries.push_back(carries);
    (last ? out.product : out.step_results.emplace_back()) = targets;
  }
  // With no digits or one digit the loop makes no product, so it is declared here unless the
  // caller gave one.
  if (given_product)
    out.product = *given_product;
  else if (k < 2)
    out.product = g.aux(layout.result_width);
  return out;
}

TEST(LimbGadgetsExhaustive, MulConstMultipliesByTheConstant) {
  for (uint64_t w = 1; w <= 5; ++w)
    for (uint32_t c : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 11u, 13u, 21u, 27u, 31u}) {
      const MulConstLayout layout = mul_const_layout(w, c);
      Gadget g;
      const Bits q = g.input(w);
      const Bits product = g.input(layout.result_width);
      // Skips shapes with more than 65536 assignments.
      if (g.inputs() > 16) continue;
      const MulConstColumns cols = mul_const_columns(g, layout, &product);
      mul_const(g.ast(), q, c, product, cols.step_results, cols.step_carries);
      expect_exactly(
          g,
          [&](Reader& r) {
            const uint64_t x = r.next(w);
            return r.next(layout.result_width) == x * c;
          },
          name("mul_const", {w, c}));
    }
}

TEST(LimbGadgetsExhaustive, ModReductionDividesWithRemainder) {
  struct Case {
    uint64_t w;
    uint64_t x_width;
    std::vector<uint32_t> moduli;
  };
  // The quotient has w bits, so an x that needs a larger one must have no witness: with w = 3 and
  // m = 3, x = 63 would need the quotient 21.
  const Case cases[] = {{1, 2, {1}}, {2, 4, {1, 2, 3}}, {3, 6, {1, 3, 5, 6, 7}}, {4, 8, {3, 5, 11, 13}}, {5, 6, {19, 29}}};
  for (const Case& cs : cases)
    for (uint32_t m : cs.moduli) {
      const ModReductionLayout layout = mod_reduction_layout(cs.w, cs.x_width, m);
      Gadget g;
      const Bits x = g.input(cs.x_width), q = g.input(cs.w), r = g.input(cs.w);
      const MulConstColumns mc = mul_const_columns(g, layout.mul_const, nullptr);
      // Members in a braced list are evaluated left to right, so the adder's carries are declared
      // before the range check's borrows, and both come after the product.
      ModReductionScratch scratch{mc.product, mc.step_results, mc.step_carries, g.aux(layout.add_width),
                                  g.aux(layout.range_borrow_count)};
      mod_reduction(g.ast(), x, q, r, scratch, m);
      expect_exactly(
          g,
          [&](Reader& rd) {
            const uint64_t xv = rd.next(cs.x_width), qv = rd.next(cs.w), rv = rd.next(cs.w);
            // The bound on r makes the pair unique: x = 17 with m = 5 accepts q = 3, r = 2 and
            // rejects q = 2, r = 7.
            return rv < m && xv == qv * m + rv;
          },
          name("mod_reduction", {cs.w, cs.x_width, m}));
    }
}

TEST(LimbGadgets, RootCountsAndTheFlaggedBits) {
  Gadget g;
  const Bits a = g.input(12), b = g.input(12), result = g.input(12);
  const Expr flag = g.aux(1)[0];
  mod_add(g.ast(), a, b, result, {g.aux(12), g.aux(12), flag, g.aux(11)}, 3329);
  EXPECT_EQ(g.ast().num_roots(), 49u);
  // q_j is the flag exactly where 3329 = 0b110100000001 has a bit: the result
  // roots (at 12 + 2j) read the flag cell for j in {0, 8, 10, 11}.
  const ConstraintAst ast = g.arena();
  // Walks down from a root with an explicit stack and reports whether the flag's node is reached.
  // Node numbers in the copied arena match those of the builder, which is why flag.node() can be
  // compared directly.
  auto reads_flag = [&](uint32_t node) {
    std::vector<uint32_t> stack{node};
    std::vector<uint8_t> seen(ast.nodes.size(), 0);
    while (!stack.empty()) {
      const uint32_t i = stack.back();
      stack.pop_back();
      if (seen[i]++) continue;
      if (i == flag.node()) return true;
      ast.nodes[i].for_each_child([&](uint32_t c) { stack.push_back(c); });
    }
    return false;
  };
  std::vector<uint64_t> flagged;
  for (uint64_t j = 0; j < 12; ++j)
    if (reads_flag(ast.roots[12 + 2 * j])) flagged.push_back(j);
  EXPECT_EQ(flagged, (std::vector<uint64_t>{0, 8, 10, 11}));

  Gadget one_bit;
  const Bits x = one_bit.input(1);
  // The bound 2 admits both values of a one-bit number: one + one is zero in this field, so the
  // root vanishes whatever x_0 is. The checks below also require that the two constants stay
  // separate nodes instead of being folded.
  range_check(one_bit.ast(), x, {}, 2);
  // The single root (one + k_0) x_0 with k_0 = bit 0 of 1.
  const ConstraintAst rc = one_bit.arena();
  ASSERT_EQ(rc.roots.size(), 1u);
  const auto* mul = rc.nodes[rc.roots[0]].get_if<AstNode::Mul>();
  ASSERT_NE(mul, nullptr);
  EXPECT_EQ(mul->b, x[0].node());
  const auto* sum = rc.nodes[mul->a].get_if<AstNode::Add>();
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(rc.nodes[sum->a].get_if<AstNode::Const>()->value, B256::one());
  EXPECT_EQ(rc.nodes[sum->b].get_if<AstNode::Const>()->value, B256::one());

  Gadget empty;
  chain(empty.ast(), {}, {}, {}, {}, false);
  EXPECT_EQ(empty.ast().num_roots(), 0u);
}

TEST(LimbGadgets, DigitsAndLayouts) {
  // Digits run from the highest down: 4096 - 1024 + 256 + 1 = 3329.
  const std::vector<ConstDigit> d3329 = {{12, false}, {10, true}, {8, false}, {0, false}};
  EXPECT_EQ(const_digits(3329), d3329);
  EXPECT_EQ(const_digits(8380417), (std::vector<ConstDigit>{{23, false}, {13, true}, {0, false}}));
  EXPECT_EQ(const_digits(1), (std::vector<ConstDigit>{{0, false}}));
  EXPECT_EQ(const_digits(3), (std::vector<ConstDigit>{{2, false}, {0, true}}));
  EXPECT_EQ(const_digits(7), (std::vector<ConstDigit>{{3, false}, {0, true}}));
  EXPECT_TRUE(const_digits(0).empty());
  // 2^32 - 1 needs a digit at position 32, one beyond the constant's own bits, hence the 64-bit
  // sum in the loop below.
  EXPECT_EQ(const_digits(0xFFFFFFFFu), (std::vector<ConstDigit>{{32, false}, {0, true}}));
  // The digits sum back to the constant.
  for (uint32_t c : {1u, 2u, 3u, 5u, 3329u, 8380417u, 0x12345678u, 0xAAAAAAAAu, 0xFFFFFFFFu}) {
    int64_t v = 0;
    uint64_t prev = 64;
    for (const ConstDigit& digit : const_digits(c)) {
      // Neighbouring digits must be at least two positions apart; the starting value 64 lets the
      // first digit through.
      EXPECT_LT(digit.position + 1, prev) << "adjacent digits in " << c;
      prev = digit.position;
      v += (digit.negative ? -1 : 1) * (int64_t{1} << digit.position);
    }
    EXPECT_EQ(v, int64_t{c});
  }

  // Four digits give three chains, the last of which writes to the product, so there are two step
  // results. Each is 24 bits wide, enough for a 12-bit value times 3329.
  const MulConstLayout kem = mul_const_layout(12, 3329);
  EXPECT_EQ(kem.step_result_widths, (std::vector<uint64_t>{24, 24}));
  EXPECT_EQ(kem.chain_widths, (std::vector<uint64_t>{24, 24, 24}));
  EXPECT_EQ(kem.result_width, 24u);
  const MulConstLayout dsa = mul_const_layout(23, 8380417);
  EXPECT_EQ(dsa.step_result_widths, (std::vector<uint64_t>{46}));
  EXPECT_EQ(dsa.chain_widths, (std::vector<uint64_t>{46, 46}));
  EXPECT_EQ(dsa.result_width, 46u);
  // A power of two has one digit and is a pure shift: 31 times 8 is 248, which fits 8 bits.
  const MulConstLayout pow2 = mul_const_layout(5, 8);
  EXPECT_TRUE(pow2.step_result_widths.empty());
  EXPECT_TRUE(pow2.chain_widths.empty());
  EXPECT_EQ(pow2.result_width, 8u);
  EXPECT_EQ(mul_const_layout(5, 0).result_width, 1u);

  const SchoolbookMulLayout s12 = schoolbook_mul_layout(12, 12);
  std::vector<uint64_t> carries, sums;
  // Stage k of a 12 by 12 product has width 13 + k, so the carries for stages 1 to 11 run from 14
  // to 24. The sums stop at 23 because stage 11 writes to the result.
  for (uint64_t w = 14; w <= 24; ++w) carries.push_back(w);
  for (uint64_t w = 14; w <= 23; ++w) sums.push_back(w);
  EXPECT_EQ(s12.carry_widths, carries);
  EXPECT_EQ(s12.sum_widths, sums);
  EXPECT_EQ(s12.pp0_width, 12u);
  EXPECT_EQ(s12.result_width, 24u);
  EXPECT_TRUE(schoolbook_mul_layout(3, 2).sum_widths.empty());
  EXPECT_TRUE(schoolbook_mul_layout(3, 1).carry_widths.empty());

  const ModReductionLayout red = mod_reduction_layout(12, 24, 3329);
  EXPECT_EQ(red.mul_const, kem);
  EXPECT_EQ(red.product_width, 24u);
  EXPECT_EQ(red.add_width, 24u);
  EXPECT_EQ(red.range_borrow_count, 11u);
  // Four bits times 5 is at most 75, which fits 7 bits, so the nine bits come from x: the adder
  // takes the wider operand.
  EXPECT_EQ(mod_reduction_layout(4, 9, 5).add_width, 9u);
}

TEST(LimbGadgets, MisuseIsAnInternalFaultNamingTheLengths) {
  Gadget g;
  const Bits three = g.input(3), two = g.input(2);
  AstCell& ast = g.ast();
  EXPECT_EQ(fault_of([&] { chain(ast, three, two, three, three, false); }), "chain: b_bits length 2 != a_bits length 3");
  EXPECT_EQ(fault_of([&] { chain(ast, three, three, two, three, false); }),
            "chain: result_bits length 2 != operand width 3");
  EXPECT_EQ(fault_of([&] { chain(ast, three, three, three, two, true); }),
            "chain: carry_bits length 2 != operand width 3");
  EXPECT_EQ(fault_of([&] { range_check(ast, three, three, 5); }), "range_check: borrow_bits length 3 != n-1 (2)");
  EXPECT_EQ(fault_of([&] { range_check(ast, three, two, 0); }), "range_check: bound must be > 0");
  const Expr f = three[0];
  EXPECT_EQ(fault_of([&] { mod_add(ast, three, two, three, {three, three, f, two}, 5); }),
            "mod_add: b_bits length 2 != a_bits length 3");
  EXPECT_EQ(fault_of([&] { mod_add(ast, three, three, two, {three, three, f, two}, 5); }),
            "mod_add: result_bits length 2 != operand width 3");
  EXPECT_EQ(fault_of([&] { mod_add(ast, three, three, three, {two, three, f, two}, 5); }),
            "mod_add: carry length 2 != operand width 3");
  EXPECT_EQ(fault_of([&] { mod_add(ast, three, three, three, {three, two, f, two}, 5); }),
            "mod_add: borrow length 2 != operand width 3");
  EXPECT_EQ(fault_of([&] { schoolbook_mul(ast, {}, two, two, {}); }),
            "schoolbook_mul: operand widths must be > 0 (a=0, b=2)");
  EXPECT_EQ(fault_of([&] { schoolbook_mul(ast, three, two, three, {two, {}, {}}); }),
            "schoolbook_mul: pp0 length 2 != a width 3");
  EXPECT_EQ(fault_of([&] { schoolbook_mul(ast, three, two, three, {three, {}, {}}); }),
            "schoolbook_mul: carries length 0 != b_width-1 (1)");
  EXPECT_EQ(fault_of([&] { schoolbook_mul(ast, three, two, three, {three, {two}, {two}}); }),
            "schoolbook_mul: sums length 1 != b_width-2");
  // The scratch's second member is the sums and its third the carries, as the fault texts above
  // show. Here both counts are right for a two-bit b, so the check reaches the widths: 3 + 2 bits
  // against a result of 3.
  EXPECT_EQ(fault_of([&] { schoolbook_mul(ast, three, two, three, {three, {}, {two}}); }),
            "schoolbook_mul: stage 1 result length 3 != chain width 5");
  EXPECT_EQ(fault_of([&] { schoolbook_mul_layout(2, 0); }),
            "schoolbook_mul_layout: operand widths must be > 0 (a=2, b=0)");
  EXPECT_EQ(fault_of([&] { mul_const(ast, two, 3, two, {}, {}); }), "mul_const: result_bits length 2 != 4");
  const Bits four = g.aux(4);
  EXPECT_EQ(fault_of([&] { mul_const(ast, two, 3, four, {}, {}); }), "mul_const: scratch_carries length 0 != digits-1 (1)");
  // With three digits both scratch lists are too short, and the missing step result is reported
  // before the carries.
  EXPECT_EQ(fault_of([&] { mul_const(ast, two, 11, g.aux(6), {}, {}); }),
            "mul_const: scratch_results length 0 != digits-2 (1)");
  // Multiplying by 4 is a single digit, so the empty lists are valid and the first fault is the
  // adder: two carries for four-bit operands.
  EXPECT_EQ(fault_of([&] { mod_reduction(ast, four, two, two, {g.aux(4), {}, {}, two, g.aux(1)}, 4); }),
            "mod_reduction: add_carry_bits length 2 below the operand widths");
}

}  // namespace
}  // namespace morvat
