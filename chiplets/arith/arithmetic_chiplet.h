#pragma once

// The integer arithmetic chiplet: one 32- or 64-bit operation a row (add,
// subtract, and, xor, not, unsigned less-than) on the columns of an
// IntArithmeticLayout, serving requests (a, b, result, opcode) as the
// responder of the Permutation bus "int_arith_link".
//
// The definition is part of the proof format: the catalogue keys the chiplet
// by the fingerprint of the definition built here, so its node, root and
// label order never changes. Its 7w + 28 roots, in order:
//   0 .. 5          booleanity of the six flags ("boolean")
//   6 .. 20         the flags pairwise exclusive
//   21              active = the sum of the flags
//   22              opcode = sum_j j flag_j
//   23 .. 26        bit packing of a, b, result, carry
//   27 .. 27+7w-1   the per-bit rules the IntArithKernel evaluates ("zero_when")
//   27 + 7w         carry is zero unless add, subtract or less-than ("zero_when")

#include <optional>
#include <string>

#include "chiplets/arith/int_arith_layout.h"
#include "platform/result.h"
#include "program/chiplet_def.h"
#include "program/permutation_check.h"

namespace morvat {

struct ArithmeticChiplet {
  // "ArithmeticChiplet".
  static std::string name();

  // The definition over the layout: its columns and expander, the AST above,
  // the pin of `active` (rows 0 .. op_count - 1) and the responder endpoint,
  // after the bus clock, selector, fixed-column, ordered-bus and tiling
  // checks (first error returned).
  static Result<ChipletDef> chiplet_def(const IntArithmeticLayout& layout);
};

// The responder side of "int_arith_link": values a, b, result, opcode (labels
// "zorna_val_a", "zorna_val_b", "zorna_val_res", "zorna_opcode"), then the
// Service rank slot, selected by `active`.
PermutationCheckSpec int_arith_service_schema(const IntArithmeticLayout& layout);

// The DefFactory of the catalogue entries: the definition for (bit_width, one
// row, one operation), or none (the error is dropped).
std::optional<ChipletDef> int_arith_def_factory(uint64_t bit_width);

}  // namespace morvat
