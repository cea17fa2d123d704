#pragma once

// A test-only trace of the integer arithmetic chiplet: one operation a row
// from native integers (carries and borrows from the sums and differences of
// the operands' low bits), idle rows after the operations. Independent of the
// chiplet's code.
//
// Cell encoding: a value cell holds the element whose tower coordinates are
// the integer's bits; Bit cells hold 0 or 1.

#include <cstdint>
#include <span>
#include <vector>

#include "program/column_trace.h"

namespace morvat::test {

struct IntOp {
  uint64_t opcode;  // 0 add, 1 sub, 2 and, 3 xor, 4 not, 5 unsigned less-than
  uint64_t a, b;
};

struct IntArithRow {
  uint64_t a = 0, b = 0, res = 0, carry = 0, opcode = 0;
  bool active = false;
};

// The row of one operation on w-bit operands (w = 32 or 64).
IntArithRow int_arith_row(uint64_t w, const IntOp& op);

struct IntArithWitness {
  uint64_t bit_width = 0;
  uint64_t num_rows = 0;
  std::vector<IntArithRow> rows;
  std::vector<std::vector<uint8_t>> cells;  // 12 physical columns
  std::vector<uint8_t> types;

  std::vector<TraceColumn> columns() const;
};

// The operations on rows 0 .. ops.size() - 1, idle rows up to num_rows.
IntArithWitness int_arith_witness(uint64_t w, std::span<const IntOp> ops, uint64_t num_rows);

}  // namespace morvat::test
