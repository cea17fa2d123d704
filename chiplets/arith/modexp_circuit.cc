// ModexpChiplet::circuit: the columns, pins, bus endpoint and roots of the
// Modexp chiplet, in the definition's fixed order.

#include <string>
#include <utility>
#include <vector>

#include "chiplets/arith/exp_form_mul.h"
#include "chiplets/arith/modexp_chiplet.h"
#include "field/tower_basis.h"
#include "platform/internal_fault.h"

namespace morvat {

namespace {

// A Cadence pin of stride 32 whose block is zero but one at `offset`.
FixedShapeKind one_a_block(uint64_t offset, uint64_t count, uint64_t origin) {
  std::vector<B256> values(kModexpBlockRows, B256::zero());
  // offset must be below 32, the size of the block. With offset 31, count 1 and origin 480 the
  // single one falls on row 511, the last row of block 15.
  values[static_cast<size_t>(offset)] = B256::one();
  return {FixedShapeKind::Cadence{std::move(values), kModexpBlockRows, count, origin}};
}

B256 tower_b256(B128 tower) { return B256::from_b128(tower); }

}  // namespace

ServiceSchema modexp_service_schema() {
  ServiceSchema schema;
  schema.bus_id = "bignum_modexp";
  schema.kind = BusKind::Permutation;
  // Three labels of 64 limbs give 192 Value slots, and the rank makes 193. The responder in
  // circuit() lists its columns in this same order: modulus, base, out.
  for (const char* label : {"zorna_modexp_n", "zorna_modexp_base", "zorna_modexp_result"})
    for (uint64_t i = 0; i < kModexpLimbs; ++i) schema.slots.push_back({ServiceSlot::Value{label}});
  schema.slots.push_back({ServiceSlot::EmitRank{}});
  return schema;
}

void constrain_boolean(AstCell& ast, Expr v) {
  // v * v + v factors as v (v + 1), which in a field is zero for 0 and 1 and nothing else.
  const Expr sq = ast.mul(v, v);
  ast.push_root(ast.add(sq, v), "boolean");
}

Result<ModexpCircuit> ModexpChiplet::circuit(const std::array<B128, 128>& powers, B128 generator) {
  Result<CircuitBuilder> made = CircuitBuilder::create("ModexpChiplet", kModexpRows);
  if (!made.ok()) return std::move(made).error();
  CircuitBuilder b = std::move(made).value();
  ModexpLayout l;

  // Columns, in physical order.
  const Packed words = b.add_expanded(2, ColumnType::B64);
  // The order of these calls fixes the column numbers, and create() compares the resulting types
  // with the expected list, so a column moved or added here needs the same change there.
  l.limbs[ModexpLayout::kBase] = b.add_columns(kModexpLimbs, ColumnType::B32);
  l.limbs[ModexpLayout::kAcc] = b.add_columns(kModexpLimbs, ColumnType::B32);
  l.mul = b.add_expanded(kModexpLimbs, ColumnType::B32);
  l.modulus = b.add_expanded(kModexpLimbs, ColumnType::B32);
  l.limbs[ModexpLayout::kOut] = b.add_columns(kModexpLimbs, ColumnType::B32);
  l.limbs[ModexpLayout::kGap] = b.add_columns(kModexpLimbs, ColumnType::B32);
  l.sel_limbs_bits = b.add_expanded(6, ColumnType::B32);
  l.digits = b.add_expanded(4, ColumnType::B32);
  l.carry_lo = b.add_expanded(8, ColumnType::B64);
  // One B64 column serves all eight carries: each has 64 bits in carry_lo and 6 more here, which
  // makes the 70 bits of a carry and uses 48 of the 64 bits.
  const Packed carry_hi = b.add_expanded(1, ColumnType::B64);
  const ColRange words_view = b.alias_columns(words.first_column, words.count);
  // mul, modulus and the selected limbs are needed both bit by bit and as whole limbs. The aliases
  // give the whole-limb view of the same columns, so no extra root has to tie the two forms
  // together.
  l.limbs[ModexpLayout::kMul] = b.alias_columns(l.mul.first_column, l.mul.count);
  l.limbs[ModexpLayout::kModulus] = b.alias_columns(l.modulus.first_column, l.modulus.count);
  l.sel_limbs = b.alias_columns(l.sel_limbs_bits.first_column, l.sel_limbs_bits.count);
  l.gap_carry_in = b.add_columns(1, ColumnType::Bit).start;
  l.gap_carry_mid = b.add_columns(1, ColumnType::Bit).start;
  l.init_row = b.add_columns(1, ColumnType::Bit).start;
  l.block_end = b.add_columns(1, ColumnType::Bit).start;
  l.block_link = b.add_columns(1, ColumnType::Bit).start;
  l.mul_switch = b.add_columns(1, ColumnType::Bit).start;
  l.emit = b.add_columns(1, ColumnType::Bit).start;
  l.phase = b.add_columns(kModexpBlockRows, ColumnType::Bit);
  for (size_t k = 0; k < 2; ++k) l.word_exp[k] = b.add_columns(32, ColumnType::B128);
  for (size_t k = 0; k < 2; ++k) l.word_sq[k] = b.add_columns(31, ColumnType::B128);
  // Each of the 64 limbs of a side's multiplier gets 16 consecutive product columns; the kernel
  // finds the last one of limb j at 16 (j + 1) - 1.
  for (size_t k = 0; k < 2; ++k) l.prod[k] = b.add_columns(64 * 16, ColumnType::B128);
  for (size_t k = 0; k < 2; ++k) l.colsum[k] = b.add_columns(64, ColumnType::B128);
  for (size_t k = 0; k < 2; ++k) l.colsum_high[k] = b.add_columns(64, ColumnType::B128);
  for (std::array<uint64_t, 2>* single : {&l.carry_in_lo, &l.carry_in_hi, &l.carry_mid_lo, &l.carry_out_lo,
                                          &l.carry_mid_hi, &l.carry_out_hi})
    for (size_t k = 0; k < 2; ++k) (*single)[k] = b.add_columns(1, ColumnType::B128).start;
  for (ColRange& r : l.digit_exp) r = b.add_columns(16, ColumnType::B128);
  for (ColRange& r : l.carry_exp) r = b.add_columns(34, ColumnType::B128);
  for (ColRange& r : l.carry_shift) r = b.add_columns(16, ColumnType::B128);
  for (ColRange& r : l.sel_exp) r = b.add_columns(16, ColumnType::B128);
  l.word_bits = {words.bits(0), words.bits(1)};
  l.carry_hi_bits = carry_hi.bits(0);
  // acc_word views the first of the two word columns, the one whose bits are word_bits[0], so the
  // selection root further down also binds those bits to acc.
  l.acc_word = words_view.start;

  // Pins.
  std::vector<FixedColumn>& pins = b.fixed_columns();
  pins.push_back({{FixedShapeKind::FirstRow{}}, l.init_row});
  pins.push_back({one_a_block(31, 32, 0), l.block_end});
  // One block fewer than block_end: block 31 has no successor, so its last row must not link to
  // another block.
  pins.push_back({one_a_block(31, 31, 0), l.block_link});
  // Fires on row 511, where block 15 hands over to block 16.
  pins.push_back({one_a_block(31, 1, 480), l.mul_switch});
  // Row 543 = 16 * 32 + 31 is the last row of block 16, whose out is base^65537.
  pins.push_back({{FixedShapeKind::Sparse{{{543, B256::one()}}}}, l.emit});
  for (uint64_t m = 0; m < kModexpBlockRows; ++m) pins.push_back({one_a_block(m, 32, 0), l.phase.at(m)});

  // The responder: (modulus, base, out), selected on row 543.
  std::vector<uint64_t> values;
  for (size_t g : {ModexpLayout::kModulus, ModexpLayout::kBase, ModexpLayout::kOut})
    for (uint64_t i = 0; i < kModexpLimbs; ++i) values.push_back(l.limbs[g].at(i));
  Result<PermutationCheckSpec> sends = service_spec(modexp_service_schema(), values, EmitSide::Service, l.emit);
  if (!sends.ok()) return std::move(sends).error();
  b.permutation_checks().push_back({"bignum_modexp", std::move(sends).value()});

  // Shared nodes.
  AstCell& ast = b.ast();
  std::array<B256, 128> p_tower;
  for (size_t i = 0; i < 128; ++i) p_tower[i] = tower_b256(poly_to_tower(powers[i]));
  B256 t32;
  // The tower basis element with bit 32 set. Multiplying a 32-bit limb by it moves the limb to
  // bits 32 .. 63, which is how two limbs are joined into a word below.
  t32.c0.lo = uint64_t{1} << 32;
  B256 gen1 = tower_b256(generator);
  // Adding one is flipping the lowest bit, since one is the bit pattern 1 in the tower basis.
  gen1.c0.lo ^= 1;
  B256 p32one = p_tower[32];
  p32one.c0.lo ^= 1;
  const Expr one = ast.constant(B256::one());
  const Expr t32_node = ast.constant(t32);
  const Expr gen1_node = ast.constant(gen1);
  const Expr p32one_node = ast.constant(p32one);
  const Expr block_end = ast.cell(l.block_end);
  const Expr not_end = ast.add(one, block_end);
  const Expr block_link = ast.cell(l.block_link);
  const Expr init_row = ast.cell(l.init_row);
  const Expr mul_switch = ast.cell(l.mul_switch);
  std::vector<Expr> phase;
  for (uint64_t m = 0; m < kModexpBlockRows; ++m) phase.push_back(ast.cell(l.phase.at(m)));
  const ModexpShared s{one,       t32_node,   gen1_node,  p32one_node, block_end, not_end,
                       block_link, init_row, mul_switch, std::move(phase), p_tower};

  // Gap carry bits; the unused top bits of carry_hi.
  constrain_boolean(ast, ast.cell(l.gap_carry_in));
  constrain_boolean(ast, ast.cell(l.gap_carry_mid));
  // Eight carries of 6 high bits fill bits 0 .. 47. Each remaining bit is itself a root and so
  // must be zero; otherwise the column could carry a value that no carry accounts for.
  for (uint64_t i = 48; i < 64; ++i) ast.push_root(ast.cell(l.carry_hi_bits.at(i)));

  // Limb rules.
  for (uint64_t j = 0; j < kModexpLimbs; ++j) {
    // one is just a filler, as all six groups are assigned in the loop below. That loop also sets
    // the order in which the cells are first created.
    std::array<Expr, 6> next = {one, one, one, one, one, one}, cur = next;
    for (size_t g : {ModexpLayout::kBase, ModexpLayout::kModulus, ModexpLayout::kAcc, ModexpLayout::kMul,
                     ModexpLayout::kOut, ModexpLayout::kGap}) {
      next[g] = ast.cell(l.limbs[g].at(j), true);
      cur[g] = ast.cell(l.limbs[g].at(j));
    }
    using L = ModexpLayout;
    // No selector on these two: base and modulus may not change from one row to the next, across
    // block ends as well.
    ast.push_root(ast.add(next[L::kBase], cur[L::kBase]));
    ast.push_root(ast.add(next[L::kModulus], cur[L::kModulus]));
    for (size_t g : {L::kAcc, L::kMul, L::kOut, L::kGap}) {
      const Expr d = ast.add(next[g], cur[g]);
      // not_end is zero on the last row of a block and one elsewhere, so these four groups are
      // constant inside a block and free to change between blocks.
      ast.push_root(ast.mul(not_end, d));
    }
    const Expr link_acc = ast.add(next[L::kAcc], cur[L::kOut]);
    ast.push_root(ast.mul(block_link, link_acc));
    const Expr mul_out = ast.add(next[L::kMul], cur[L::kOut]);
    const Expr out_base = ast.add(cur[L::kOut], cur[L::kBase]);
    // Adding mul_switch * (out + base) to out leaves out when the switch is 0 and gives out + out
    // + base = base when it is 1. At row 511 block 16 thus gets acc = base^65536 and mul = base.
    const Expr switched = ast.mul(mul_switch, out_base);
    const Expr link_mul = ast.add(mul_out, switched);
    ast.push_root(ast.mul(block_link, link_mul));
    const Expr acc_base = ast.add(cur[L::kAcc], cur[L::kBase]);
    // Row 0 has no block before it to link from, so acc and mul are tied to base here, and block 0
    // computes base^2.
    ast.push_root(ast.mul(init_row, acc_base));
    const Expr mul_base = ast.add(cur[L::kMul], cur[L::kBase]);
    ast.push_root(ast.mul(init_row, mul_base));
  }

  // acc_word = word m of acc on the row of phase m.
  {
    const ColRange acc = l.limbs[ModexpLayout::kAcc];
    Expr sum = one;
    for (uint64_t m = 0; m < kModexpBlockRows; ++m) {
      const Expr hi = ast.mul(t32_node, ast.cell(acc.at(2 * m + 1)));
      const Expr word = ast.add(ast.cell(acc.at(2 * m)), hi);
      const Expr term = ast.mul(s.phase[m], word);
      // Just one phase cell is one on a row, so the sum keeps a single word. On row 5 of a block
      // that is limb 10 plus limb 11 shifted up by 32 bits. The starting value one is replaced at
      // m = 0.
      sum = m == 0 ? term : ast.add(sum, term);
    }
    const Expr acc_word = ast.cell(l.acc_word);
    ast.push_root(ast.add(acc_word, sum));
  }
  // sel_limbs = out, gap and modulus limbs 2m, 2m + 1 on the row of phase m.
  {
    // Each entry is a group and the parity of its limb, in the column order of sel_limbs.
    const std::array<std::pair<size_t, uint64_t>, 6> sources = {{{ModexpLayout::kOut, 0},
                                                                 {ModexpLayout::kOut, 1},
                                                                 {ModexpLayout::kGap, 0},
                                                                 {ModexpLayout::kGap, 1},
                                                                 {ModexpLayout::kModulus, 0},
                                                                 {ModexpLayout::kModulus, 1}}};
    for (size_t t = 0; t < 6; ++t) {
      const Expr sel = ast.cell(l.sel_limbs.at(t));
      const auto [group, parity] = sources[t];
      Expr sum = one;
      for (uint64_t m = 0; m < kModexpBlockRows; ++m) {
        // For t = 1 on the row of phase 3 this picks out limb 2 * 3 + 1 = 7. A block's 32 rows
        // therefore pass over all 64 limbs of each group, two at a time.
        const Expr term = ast.mul(s.phase[m], ast.cell(l.limbs[group].at(2 * m + parity)));
        sum = m == 0 ? term : ast.add(sum, term);
      }
      ast.push_root(ast.add(sel, sum));
    }
  }

  // The two sides' products in exponent form, then the digit, selected-limb
  // and gap chains.
  for (size_t k = 0; k < 2; ++k)
    for (uint64_t i = 0; i < 64; ++i) ast.cell(l.word_bits[k].at(i));
  // The roots so far number 2 + 16 + 64 * 10 + 1 + 6 = 665; the calls from here on supply the rest
  // of the 3,684. Their order is part of the definition, since alphas are matched to roots by
  // index.
  exp_form_side(ast, l, s, 0);
  exp_form_side(ast, l, s, 1);
  exp_form_digit_chains(ast, l, s);
  exp_form_selected_chains(ast, l, s);
  exp_form_gap_addition(ast, l, s);

  Result<ChipletCircuit> finished = std::move(b).finish();
  if (!finished.ok()) return std::move(finished).error();
  return ModexpCircuit{std::move(finished).value(), l};
}

}  // namespace morvat
