#pragma once

// The column plan of the integer arithmetic chiplet for one operand width w
// (32 or 64): twelve physical columns (operand a, operand b, result, the
// carry or borrow chain, the operation code, the activity marker and six
// operation flags) and the VirtualExpander that shows the first four bit by
// bit and again whole. Every column number below is a virtual column.
//
//   virtual 0 .. 4w - 1      the bits of a, b, result, carry (w each, bit 0 first)
//   4w .. 4w + 3             a, b, result, carry as values (B32 or B64)
//   4w + 4                   opcode (B32)
//   4w + 5                   active (Bit)
//   4w + 6 .. 4w + 11        is_add, is_sub, is_and, is_xor, is_not, is_lt (Bit)

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"
#include "program/column_type.h"
#include "program/virtual_expander.h"

namespace morvat {

struct IntArithmeticLayout {
  uint64_t bit_width = 0;
  uint64_t num_rows = 0;
  uint64_t op_count = 0;
  uint64_t val_a_bits = 0;
  uint64_t val_b_bits = 0;
  uint64_t val_res_bits = 0;
  uint64_t carry_bits = 0;
  uint64_t val_a = 0;
  uint64_t val_b = 0;
  uint64_t val_res = 0;
  uint64_t carry = 0;
  uint64_t opcode = 0;
  uint64_t active = 0;
  uint64_t is_add = 0;
  uint64_t is_sub = 0;
  uint64_t is_and = 0;
  uint64_t is_xor = 0;
  uint64_t is_not = 0;
  uint64_t is_lt = 0;
  uint64_t num_virtual_columns = 0;
  // Physical columns.
  uint64_t num_columns = 0;
  std::vector<ColumnType> column_layout;
  VirtualExpander virtual_expander;
  std::string link_name;

  // Errors, tested in this order (component "arithmetic"): "bit_width must be
  // 32 or 64", "num_rows must be a power of 2" (zero is not), "op count
  // exceeds num_rows" (op_count = num_rows is accepted).
  static Result<IntArithmeticLayout> compute(uint64_t bit_width, uint64_t num_rows, uint64_t op_count);
};

// The twelve physical column types: the operand type (B32 or B64) four
// times, B32, then Bit seven times.
std::vector<ColumnType> physical_column_layout(const IntArithmeticLayout& layout);

}  // namespace morvat
