/*
 * Lays out one row of the base-case multiply-accumulate and states the constraints that tie it
 * together. poly_arith_columns assigns bit offsets for inputs, products and sums, then declares
 * the columns in a fixed order. poly_arith_layout reads those indices to chain five modular
 * products into four modular sums, bind the bits to value columns, and link rows through the
 * accumulator registers. Both must be given the same q, since the reduction layout is sized for
 * it.
 */
#include "chiplets/ring/poly_arith_layout.h"

#include "chiplets/ring/mul_mod.h"
#include "chiplets/ring/register_file.h"

namespace morvat {

PolyArithLayout poly_arith_columns(CircuitBuilder& builder, uint32_t q, uint64_t w, uint64_t outputs, bool copy) {
  PolyArithLayout l;
  l.coef_bits = w;
  l.outputs = outputs;
  // The zero case keeps w - 1 from wrapping around in unsigned arithmetic.
  l.limb_widths = {w, w, w == 0 ? 0 : w - 1};
  l.in_a0 = 0;
  l.in_a1 = w;
  l.in_b0 = 2 * w;
  l.in_b1 = 3 * w;
  l.in_acc0 = 4 * w;
  l.in_acc1 = 5 * w;
  l.in_gamma = 6 * w;

  const SchoolbookMulLayout school = schoolbook_mul_layout(w, w);
  l.reduction = mod_reduction_layout(w, 2 * w, q);
  uint64_t offset = 7 * w;
  // Each block begins where the previous one ended, as offset moves on by 633 bits per product for
  // w = 12: from 84 to 3249.
  for (MulModRanges& m : l.products) m = mul_mod_ranges(w, school, l.reduction, offset);
  for (ModSumStarts& s : l.sums) {
    s.result = offset;
    s.carry = offset + w;
    s.borrow = offset + 2 * w;
    s.flag = offset + 3 * w;
    // Flag and range borrows together fill w bits (1 + 11), so a sum takes 4w = 48. The first sum
    // has its result at 3249, its flag at 3285 and its range borrows from 3286 to 3296.
    s.range_borrow = offset + 3 * w + 1;
    offset += 4 * w;
  }
  l.total_bits = offset;
  l.expanded_columns = (offset + 31) / 32;

  // Declared first so that the bit starts computed above, which count from 0, are also the virtual
  // column indices the gadgets read.
  builder.add_expanded_b32(l.expanded_columns);
  const ColRange values = builder.add_columns(9, ColumnType::B32);
  l.col_a0 = values.at(0);
  l.col_a1 = values.at(1);
  l.col_b0 = values.at(2);
  l.col_b1 = values.at(3);
  l.col_acc0_in = values.at(4);
  l.col_acc1_in = values.at(5);
  l.col_acc0_out = values.at(6);
  l.col_acc1_out = values.at(7);
  l.col_gamma = values.at(8);
  l.reg0 = column_indices(builder.add_columns(outputs, ColumnType::B32));
  l.reg1 = column_indices(builder.add_columns(outputs, ColumnType::B32));
  const ColRange words = builder.add_columns(6, ColumnType::B16);
  l.label_a = words.at(0);
  l.label_b = words.at(1);
  l.label_seed = words.at(2);
  l.label_out = words.at(3);
  l.pos_even = words.at(4);
  l.pos_odd = words.at(5);
  const ColRange flags = builder.add_columns(6, ColumnType::Bit);
  l.sel_active = flags.at(0);
  l.sel_b = flags.at(1);
  l.sel_seed = flags.at(2);
  l.sel_out = flags.at(3);
  l.sel_hold_b = flags.at(4);
  l.sel_step = flags.at(5);
  l.reg_write = column_indices(builder.add_columns(outputs, ColumnType::Bit));
  l.reg_read = column_indices(builder.add_columns(outputs, ColumnType::Bit));
  if (copy) {
    const uint64_t label = builder.add_columns(1, ColumnType::B16).at(0);
    const uint64_t sel = builder.add_columns(1, ColumnType::Bit).at(0);
    l.copy = std::make_pair(label, sel);
  }
  return l;
}

void poly_arith_layout(AstCell& ast, uint32_t q, const PolyArithLayout& l) {
  auto in = [&](uint64_t start) { return Expr::cells(ast, l.in_range(start)); };
  const Bits a0 = in(l.in_a0), a1 = in(l.in_a1), b0 = in(l.in_b0), b1 = in(l.in_b1);
  const Bits acc0 = in(l.in_acc0), acc1 = in(l.in_acc1), gamma = in(l.in_gamma);

  // Example with gamma = 17, a = (2, 3), b = (5, 7): the products are 10, 21, 21 * 17 = 357, 14
  // and 15.
  const Bits m0 = mul_mod(ast, l.products[0], a0, b0, q);
  const Bits m1 = mul_mod(ast, l.products[1], a1, b1, q);
  const Bits m2 = mul_mod(ast, l.products[2], m1, gamma, q);
  const Bits m3 = mul_mod(ast, l.products[3], a0, b1, q);
  const Bits m4 = mul_mod(ast, l.products[4], a1, b0, q);

  auto result = [&](size_t k) { return Expr::cells(ast, l.sums[k].result, l.sums[k].result + l.coef_bits); };
  auto group = [&](size_t k) { return limb_group(ast, l.sums[k].limb(), l.limb_widths); };
  const Bits mid0 = result(0), out0 = result(1), mid1 = result(2), out1 = result(3);
  // Continuing with acc0 = 3000 and acc1 = 0: mid0 = 3010, out0 = 3367 - 3329 = 38, mid1 = 14,
  // out1 = 29. Reducing the middle sum keeps the operands of the second addition below q.
  mod_add(ast, acc0, m0, mid0, group(0), q);
  mod_add(ast, mid0, m2, out0, group(1), q);
  mod_add(ast, acc1, m3, mid1, group(2), q);
  mod_add(ast, mid1, m4, out1, group(3), q);

  const std::pair<const Bits*, uint64_t> packs[9] = {
      {&a0, l.col_a0},          {&a1, l.col_a1},          {&b0, l.col_b0},    {&b1, l.col_b1},
      {&acc0, l.col_acc0_in},   {&acc1, l.col_acc1_in},   {&gamma, l.col_gamma}, {&out0, l.col_acc0_out},
      {&out1, l.col_acc1_out},
  };
  for (const auto& [bits, column] : packs) {
    const Expr packed = pack_bits(ast, *bits);
    const Expr cell = ast.cell(column);
    ast.push_root(ast.add(packed, cell), "poly_arith_pack");
  }

  const uint64_t k = l.outputs;
  const std::pair<uint64_t, const std::vector<uint64_t>*> accs[2] = {{l.col_acc0_in, &l.reg0},
                                                                     {l.col_acc1_in, &l.reg1}};
  for (const auto& [acc_in, regs] : accs) {
    const Expr in_cell = ast.cell(acc_in);
    const Expr seeded = ast.mul(ast.cell(l.sel_seed), in_cell);
    // Addition in a binary field cancels equal terms, so a seeded row leaves acc_in to the bus.
    // Elsewhere acc_in must equal the selected register, or zero when no register is read.
    const Expr head = ast.add(in_cell, seeded);
    const Expr s = register_reads(ast, l.reg_read, *regs);
    ast.push_root(ast.add(head, s), "poly_arith_acc");
  }

  for (uint64_t b : {l.col_b0, l.col_b1}) push_held(ast, b, l.sel_hold_b, "poly_arith_copy");

  for (uint64_t o = 0; o < k; ++o) {
    const std::pair<uint64_t, uint64_t> regs[2] = {{l.reg0[o], l.col_acc0_out}, {l.reg1[o], l.col_acc1_out}};
    for (const auto& [reg, out] : regs) push_register_step(ast, reg, out, l.reg_write[o], l.sel_step, "poly_arith_reg");
  }

  std::vector<uint64_t> idle = {l.col_a0, l.col_a1, l.col_b0, l.col_b1};
  for (uint64_t o = 0; o < k; ++o) {
    idle.push_back(l.reg0[o]);
    idle.push_back(l.reg1[o]);
  }
  // On idle rows (1 + sel_active) is one, which forces these columns to zero. acc_in needs no root
  // here: with no seed or read selector set, the accumulator root already makes it zero.
  for (uint64_t c : idle) {
    const Expr one = ast.one();
    const Expr inactive = ast.add(one, ast.cell(l.sel_active));
    ast.push_root(ast.mul(inactive, ast.cell(c)));
  }

  // For w = 12 these are the 15 bits from 3441 to 3455.
  push_unused_bits(ast, l.total_bits, l.expanded_columns);
}

}  // namespace morvat
