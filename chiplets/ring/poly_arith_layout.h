#pragma once

// The columns and constraint roots of the PolyArith chiplet: FIPS 203
// base-case multiply-accumulate (q = 3329, w = 12-bit coefficients), one row
// per coefficient pair, term and output. A coefficient is held twice: as a B32
// column whose tower coordinates are its bits, and as w Bit columns (bits of
// B32 columns declared with bit expansion) that the gadgets compute on; a
// pack root ties the two.
//
// Virtual columns (K outputs), in declaration order:
//   [0, 32 E)            the bits of E = 108 expanded B32 columns:
//     [0, 7w)              inputs a0, a1, b0, b1, acc0, acc1, gamma (w each)
//     [7w, 7w + 5 * 633)   the five products a0 b0, a1 b1, (a1 b1 mod q) gamma,
//                          a0 b1, a1 b0 (mul_mod blocks)
//     then 4 x 4w          the modular sums mid0, out0, mid1, out1, each result,
//                          carry, borrow (w each), flag cell, range borrow (w - 1)
//     [3441, 3456)         unused, constrained to zero
//   9 B32     col_a0, col_a1, col_b0, col_b1, col_acc0_in, col_acc1_in,
//             col_acc0_out, col_acc1_out, col_gamma
//   2K B32    reg0[o], then reg1[o]: the accumulator registers of each output
//   6 B16     label_a, label_b, label_seed, label_out, pos_even, pos_odd
//   6 Bit     sel_active, sel_b, sel_seed, sel_out, sel_hold_b, sel_step
//   2K Bit    reg_write[o], then reg_read[o]
//   copy flag: copy_label (B16), copy_sel (Bit)
//
// Roots, in order: the five products' gadget roots (635 each), the four
// modular sums' (4w + 1 each), 9 "poly_arith_pack", 2 "poly_arith_acc",
// 2 "poly_arith_copy", 2K "poly_arith_reg", 4 + 2K activity roots and the
// unused bits: 3403 + 4K in all.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "program/chiplet_columns.h"
#include "program/circuit_builder.h"
#include "program/limb_gadgets.h"

namespace morvat {

// One modular sum's bit starts: result, carry and borrow (w bits each), the
// flag cell and the range borrows (w - 1).
struct ModSumStarts {
  uint64_t result = 0;
  uint64_t carry = 0;
  uint64_t borrow = 0;
  uint64_t flag = 0;
  uint64_t range_borrow = 0;
  LimbGroupStarts limb() const { return {carry, borrow, flag, range_borrow}; }
  friend bool operator==(const ModSumStarts&, const ModSumStarts&) = default;
};

struct PolyArithLayout {
  // (copy_label, copy_sel) with the copy flag.
  std::optional<std::pair<uint64_t, uint64_t>> copy;
  // M0 = a0 b0, M1 = a1 b1, M2 = (M1's remainder) gamma, M3 = a0 b1, M4 = a1 b0.
  std::array<MulModRanges, 5> products;
  ModReductionLayout reduction;
  uint64_t coef_bits = 0;
  uint64_t outputs = 0;
  // Bit starts of the seven w-bit inputs.
  uint64_t in_a0 = 0, in_a1 = 0, in_b0 = 0, in_b1 = 0, in_acc0 = 0, in_acc1 = 0, in_gamma = 0;
  // mid0 = acc0 + M0, out0 = mid0 + M2, mid1 = acc1 + M3, out1 = mid1 + M4.
  std::array<ModSumStarts, 4> sums;
  uint64_t total_bits = 0;
  uint64_t expanded_columns = 0;
  uint64_t col_a0 = 0, col_a1 = 0, col_b0 = 0, col_b1 = 0, col_acc0_in = 0, col_acc1_in = 0;
  uint64_t col_acc0_out = 0, col_acc1_out = 0, col_gamma = 0;
  std::vector<uint64_t> reg0, reg1;
  uint64_t label_a = 0, label_b = 0, label_seed = 0, label_out = 0, pos_even = 0, pos_odd = 0;
  uint64_t sel_active = 0, sel_b = 0, sel_seed = 0, sel_out = 0, sel_hold_b = 0, sel_step = 0;
  std::vector<uint64_t> reg_write, reg_read;
  LimbGroupLengths limb_widths;  // (w, w, w - 1)

  ColRange in_range(uint64_t start) const { return {start, coef_bits}; }
};

// Declares the columns (in the order above) and returns the layout.
PolyArithLayout poly_arith_columns(CircuitBuilder& builder, uint32_t q, uint64_t w, uint64_t outputs, bool copy);

// Appends the roots.
void poly_arith_layout(AstCell& ast, uint32_t q, const PolyArithLayout& layout);

}  // namespace morvat
