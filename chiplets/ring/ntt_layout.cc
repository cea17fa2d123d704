/*
 * Declares the columns of the butterfly datapath and appends the constraints that tie them
 * together. ntt_columns assigns bit ranges and column indices, and ntt_layout needs the same q,
 * since the widths and reduction ranges derive from it. Per-bit roots steer the operands of one
 * adder, one subtractor and one multiplier, while pack roots tie the bits to value columns. Equal
 * terms cancel under addition in this field, so a sum pushed as a root states an equality.
 */
#include "chiplets/ring/ntt_layout.h"

#include "chiplets/ring/mul_mod.h"
#include "chiplets/ring/ntt_params.h"
#include "chiplets/ring/register_file.h"

namespace morvat {

NttLayout ntt_columns(CircuitBuilder& builder, uint32_t q, uint64_t outputs) {
  NttLayout l;
  const uint64_t w = coef_bits(q);
  l.coef_bits = w;
  l.outputs = outputs;
  l.limb_widths = {w, w, w - 1};
  l.v_a = 0;
  l.v_b = w;
  l.v_x = 2 * w;
  l.v_y = 3 * w;
  l.v_addend = 4 * w;
  l.v_sum = 5 * w;
  // The one-bit flag and the w - 1 range borrows together fill w bits, which lets v_diff start at
  // 9w.
  l.limb_sum = {6 * w, 7 * w, 8 * w, 8 * w + 1};
  l.v_diff = 9 * w;
  l.limb_diff = {10 * w, 11 * w, 12 * w, 12 * w + 1};
  l.diff_range_borrow = 13 * w;
  // The preceding borrow range has only w - 1 bits, so the product block starts at bit 167 for w =
  // 12 and at 321 for w = 23.
  uint64_t offset = 14 * w - 1;
  l.schoolbook = schoolbook_mul_layout(w, w);
  l.reduction = mod_reduction_layout(w, 2 * w, q);
  l.product = mul_mod_ranges(w, l.schoolbook, l.reduction, offset);
  l.total_bits = offset;
  // Rounds up to whole 32-bit columns: 800 bits for w = 12 fill 25 exactly, while 2204 bits for w
  // = 23 take 69 and leave 4 over.
  l.expanded_columns = (offset + 31) / 32;

  builder.add_expanded_b32(l.expanded_columns);
  const ColRange values = builder.add_columns(5, ColumnType::B32);
  l.col_a = values.at(0);
  l.col_b = values.at(1);
  l.col_out1 = values.at(2);
  l.col_out2 = values.at(3);
  l.col_twiddle = values.at(4);
  l.reg = column_indices(builder.add_columns(outputs, ColumnType::B32));
  const ColRange words = builder.add_columns(5, ColumnType::B16);
  l.label_a = words.at(0);
  l.label_b = words.at(1);
  l.label_out = words.at(2);
  l.pos_a = words.at(3);
  l.pos_b = words.at(4);
  const ColRange flags = builder.add_columns(10, ColumnType::Bit);
  l.sel_inverse = flags.at(0);
  l.sel_mac = flags.at(1);
  l.sel_diff = flags.at(2);
  l.sel_scale = flags.at(3);
  l.sel_emit_a = flags.at(4);
  l.sel_emit_b = flags.at(5);
  l.sel_emit_out1 = flags.at(6);
  l.sel_emit_out2 = flags.at(7);
  l.sel_hold_b = flags.at(8);
  l.sel_step = flags.at(9);
  l.reg_write = column_indices(builder.add_columns(outputs, ColumnType::Bit));
  l.reg_read = column_indices(builder.add_columns(outputs, ColumnType::Bit));
  return l;
}

void ntt_layout(AstCell& ast, uint32_t q, const NttLayout& l) {
  const uint64_t w = l.coef_bits;
  auto bits = [&](uint64_t start) { return Expr::cells(ast, l.bits(start)); };
  const Bits a = bits(l.v_a), b = bits(l.v_b), x = bits(l.v_x), y = bits(l.v_y);
  const Bits addend = bits(l.v_addend), sum = bits(l.v_sum), diff = bits(l.v_diff);

  mod_add(ast, a, addend, sum, limb_group(ast, l.limb_sum, l.limb_widths), q);
  // Proves diff = a - addend as the addition diff + addend = a mod q.
  mod_add(ast, diff, addend, a, limb_group(ast, l.limb_diff, l.limb_widths), q);
  const Bits diff_borrows = Expr::cells(ast, l.diff_range_borrow, l.diff_range_borrow + w - 1);
  // diff is an operand of that addition, so it needs its own bound. With q = 3329, a = 5 and
  // addend = 3, both 2 and 3331 fit in 12 bits and satisfy the sum.
  range_check(ast, diff, diff_borrows, q);
  const Bits rem = mul_mod(ast, l.product, x, y, q);

  const Expr inverse = ast.cell(l.sel_inverse);
  // Forward sets addend to the product and y to b; inverse sets addend to b and y to diff. For q =
  // 3329, a = 5, b = 3 and x = 2, forward gives sum 11 and diff 3328, inverse gives sum 8, diff 2
  // and product 4.
  for (uint64_t i = 0; i < w; ++i) {
    const Expr plain0 = ast.add(addend[i], rem[i]);
    const Expr gated0 = ast.add(b[i], rem[i]);
    const Expr sel0 = ast.mul(inverse, gated0);
    ast.push_root(ast.add(plain0, sel0));
    const Expr plain1 = ast.add(y[i], b[i]);
    const Expr gated1 = ast.add(diff[i], b[i]);
    const Expr sel1 = ast.mul(inverse, gated1);
    ast.push_root(ast.add(plain1, sel1));
  }

  const Expr col_a = ast.cell(l.col_a);
  const Expr mac = ast.cell(l.sel_mac);
  {
    const Expr packed = pack_bits(ast, b);
    ast.push_root(ast.add(ast.cell(l.col_b), packed));
  }
  {
    const Expr packed = pack_bits(ast, x);
    const Expr head = ast.add(packed, ast.cell(l.col_twiddle));
    ast.push_root(ast.add(head, ast.mul(mac, col_a)));
  }
  {
    const Expr packed = pack_bits(ast, a);
    const Expr head = ast.add(packed, col_a);
    const Expr body = ast.add(head, ast.mul(mac, col_a));
    // On a MAC row col_a cancels here and feeds x instead, so v_a equals the register being read,
    // or zero on the first term.
    const Expr s = register_reads(ast, l.reg_read, l.reg);
    ast.push_root(ast.add(body, s), "ntt_acc");
  }
  // A scale row without an A has no bus entry for col_a, so this root keeps an arbitrary value out
  // of the result.
  ast.push_root(ast.mul(ast.cell(l.sel_scale), col_a), "ntt_scale_zero");
  {
    const Expr p_sum = pack_bits(ast, sum);
    const Expr p_diff = pack_bits(ast, diff);
    const Expr head = ast.add(ast.cell(l.col_out1), p_sum);
    const Expr choice = ast.add(p_sum, p_diff);
    ast.push_root(ast.add(head, ast.mul(ast.cell(l.sel_diff), choice)));
  }
  {
    const Expr p_diff = pack_bits(ast, diff);
    const Expr p_rem = pack_bits(ast, rem);
    const Expr head = ast.add(ast.cell(l.col_out2), p_diff);
    const Expr choice = ast.add(p_diff, p_rem);
    ast.push_root(ast.add(head, ast.mul(inverse, choice)));
  }
  push_held(ast, l.col_b, l.sel_hold_b, "ntt_copy");
  for (uint64_t o = 0; o < l.outputs; ++o)
    push_register_step(ast, l.reg[o], l.col_out1, l.reg_write[o], l.sel_step, "ntt_register");
  push_unused_bits(ast, l.total_bits, l.expanded_columns);
}

}  // namespace morvat
