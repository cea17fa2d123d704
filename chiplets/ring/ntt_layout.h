#pragma once

// The columns and constraint roots of the NTT chiplet: one modular butterfly
// with one modular multiplier a row, its mode set per row by pinned
// selectors. Coefficients are w-bit (12 for q = 3329, 23 for q = 8380417),
// held as B32 columns tied by pack roots to bit columns, as in the PolyArith
// chiplet.
//
// Bit map (w-bit ranges unless said): v_a 0, v_b w, v_x 2w, v_y 3w,
// v_addend 4w, v_sum 5w, limb_sum (carry 6w, borrow 7w, flag 8w, range
// borrow 8w + 1, w - 1 bits), v_diff 9w, limb_diff (carry 10w, borrow 11w,
// flag 12w, range borrow 12w + 1), diff_range_borrow 13w (w - 1 bits), then
// the mul_mod block of v_x v_y from 14w - 1; the rest of the last expanded
// column is unused and constrained to zero.
//
// Columns in declaration order: the expanded B32 columns; col_a, col_b,
// col_out1, col_out2, col_twiddle (B32); reg[o] (B32); label_a, label_b,
// label_out, pos_a, pos_b (B16); sel_inverse, sel_mac, sel_diff, sel_scale,
// sel_emit_a, sel_emit_b, sel_emit_out1, sel_emit_out2, sel_hold_b, sel_step
// (Bit); reg_write[o], reg_read[o] (Bit).
//
// Roots: mod_add(v_a, v_addend -> v_sum), mod_add(v_diff, v_addend -> v_a),
// range_check(v_diff), the product v_x v_y, two butterfly-selection roots a
// bit, the packs of v_b and v_x, "ntt_acc", "ntt_scale_zero", the two output
// roots, "ntt_copy", K "ntt_register" and the unused bits.

#include <cstdint>
#include <vector>

#include "program/chiplet_columns.h"
#include "program/circuit_builder.h"
#include "program/limb_gadgets.h"

namespace morvat {

struct NttLayout {
  MulModRanges product;  // v_x v_y mod q
  SchoolbookMulLayout schoolbook;
  ModReductionLayout reduction;
  uint64_t coef_bits = 0;
  uint64_t outputs = 0;  // K_max: the registers
  uint64_t v_a = 0, v_b = 0, v_x = 0, v_y = 0, v_addend = 0, v_sum = 0, v_diff = 0;
  LimbGroupStarts limb_sum{}, limb_diff{};
  uint64_t diff_range_borrow = 0;
  uint64_t total_bits = 0;
  uint64_t expanded_columns = 0;
  uint64_t col_a = 0, col_b = 0, col_out1 = 0, col_out2 = 0, col_twiddle = 0;
  std::vector<uint64_t> reg;
  uint64_t label_a = 0, label_b = 0, label_out = 0, pos_a = 0, pos_b = 0;
  uint64_t sel_inverse = 0, sel_mac = 0, sel_diff = 0, sel_scale = 0, sel_emit_a = 0, sel_emit_b = 0;
  uint64_t sel_emit_out1 = 0, sel_emit_out2 = 0, sel_hold_b = 0, sel_step = 0;
  std::vector<uint64_t> reg_write, reg_read;
  LimbGroupLengths limb_widths{};  // (w, w, w - 1)

  ColRange bits(uint64_t start) const { return {start, coef_bits}; }
};

// Computes the bit map for q with `outputs` registers and declares the
// columns.
NttLayout ntt_columns(CircuitBuilder& builder, uint32_t q, uint64_t outputs);

// Appends the roots.
void ntt_layout(AstCell& ast, uint32_t q, const NttLayout& layout);

}  // namespace morvat
