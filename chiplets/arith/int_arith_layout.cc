/*
 * Validates the table's shape and assigns every column number from the operand width. The physical
 * types, the expander and the virtual numbering describe the same table in three ways, so a column
 * added or moved in one must change in the others.
 */
#include "chiplets/arith/int_arith_layout.h"

#include <utility>

#include "platform/prover_error.h"

namespace morvat {

namespace {

ColumnType operand_type(uint64_t bit_width) { return bit_width == 64 ? ColumnType::B64 : ColumnType::B32; }

}  // namespace

std::vector<ColumnType> physical_column_layout(const IntArithmeticLayout& layout) {
  std::vector<ColumnType> types;
  types.reserve(static_cast<size_t>(layout.num_columns));
  types.insert(types.end(), 4, operand_type(layout.bit_width));
  types.push_back(ColumnType::B32);
  types.insert(types.end(), 7, ColumnType::Bit);
  types.resize(static_cast<size_t>(layout.num_columns), ColumnType::Bit);
  return types;
}

Result<IntArithmeticLayout> IntArithmeticLayout::compute(uint64_t bit_width, uint64_t num_rows, uint64_t op_count) {
  if (bit_width != 32 && bit_width != 64) return ProverError::protocol("arithmetic", "bit_width must be 32 or 64");
  // Clearing the lowest set bit leaves zero only for a power of 2: 8 & 7 = 0, but 6 & 5 = 4. Zero
  // would pass that test, hence its own check.
  if (num_rows == 0 || (num_rows & (num_rows - 1)) != 0)
    return ProverError::protocol("arithmetic", "num_rows must be a power of 2");
  if (op_count > num_rows) return ProverError::protocol("arithmetic", "op count exceeds num_rows");

  // The steps follow the virtual order: 4w bits, the same four columns whole, one B32 and seven
  // bits, together 4w + 12.
  Result<VirtualExpander> expander = VirtualExpander{}
                                         .expand_bits(4, operand_type(bit_width))
                                         .reuse_pass_through(0, 4)
                                         .pass_through(1, ColumnType::B32)
                                         .control_bits(7)
                                         .finish();
  if (!expander.ok()) return std::move(expander).error();

  // For w = 32 the carry bits start at 96, the whole values at 128, is_lt is 139 and the total is
  // 140.
  const uint64_t w = bit_width;
  IntArithmeticLayout l;
  l.bit_width = w;
  l.num_rows = num_rows;
  l.op_count = op_count;
  l.val_a_bits = 0;
  l.val_b_bits = w;
  l.val_res_bits = 2 * w;
  l.carry_bits = 3 * w;
  l.val_a = 4 * w;
  l.val_b = 4 * w + 1;
  l.val_res = 4 * w + 2;
  l.carry = 4 * w + 3;
  l.opcode = 4 * w + 4;
  l.active = 4 * w + 5;
  l.is_add = 4 * w + 6;
  l.is_sub = 4 * w + 7;
  l.is_and = 4 * w + 8;
  l.is_xor = 4 * w + 9;
  l.is_not = 4 * w + 10;
  l.is_lt = 4 * w + 11;
  l.num_virtual_columns = 4 * w + 12;
  l.num_columns = 12;
  // Reads bit_width and num_columns from l, so both must be set before this call.
  l.column_layout = physical_column_layout(l);
  l.virtual_expander = std::move(expander).value();
  l.link_name = "int_arith_link";
  return l;
}

}  // namespace morvat
