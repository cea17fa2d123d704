#pragma once

// A small real program for the table prover and the pipeline tests: a main
// table and two chiplet tables with a valid witness. The three tables
// together use constraints of degree 1 to 3, next-row reads, a LastRow and a
// Periodic fixed column, boundary rows (a public input and a constant),
// Bit, B8, B16, B32, B64 and B128 columns, bits expanded from a packed
// column, and three buses that balance:
//
//   main (2^n rows)     m0 .. m12
//     m0' + m0 + m2 = 0            (next row)
//     m3 m4 + m5 = 0
//     m6 m6 + m6 = 0
//     m3 m4 m6 + m5 m6 = 0         (degree 3)
//     m11 (m12' + m12 + m1) = 0    (m11 fixed LastRow)
//     m0[0] = public input 0, m6[2^n - 1] = a constant
//     Lookup "lk" (m7, m10); Permutation "pm" m8; Permutation "ps" m1 on the
//     rows of the Periodic selector m9 (even rows)
//   chiplet A (2^n rows)  a0 B16 (whole and as 16 bits), a1 B8, a2 B32,
//                         a3 B128, a4 B64
//     bit0(a0) bit1(a0) a2 + a3 = 0, a1[2^n - 1] = a constant
//     Lookup "lk" (a1, a4), row for row equal to main's
//   chiplet B (2^(n-1) rows)  b0, b1, b3 B128, b2 B64
//     b0 + b1 + b2 b2 = 0
//     Permutation "pm" b0 and "pm" b1 (main's m8 is b0 then b1),
//     Permutation "ps" b3 (= m1 on main's even rows)
//
// Main's degree-4 sumcheck pairs "pm" with "ps" into one helper slot; the
// chiplets' slots are single.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "field/binary_field.h"
#include "program/chiplet_def.h"
#include "program/column_trace.h"
#include "program/permutation_check.h"
#include "program/program.h"

namespace morvat::test {

struct TestProgram {
  Program program;                  // chiplet_defs: A, then B
  std::vector<B256> public_inputs;  // tower form
  ColumnTrace main_trace;
  std::vector<ColumnTrace> chiplet_traces;  // A, then B
  uint64_t main_vars = 0;
};

// main_vars >= 2. Every value is drawn from the seed.
TestProgram build_test_program(uint64_t main_vars, uint64_t seed);

// The same witness with one cell changed: row `row` of main column m5 (which
// breaks m3 m4 + m5 = 0 there).
void break_main_witness(TestProgram& program, uint64_t row);

// Endpoint helpers.
BusSource bus_source(SourceKind::Value kind);
PermutationCheck lookup_endpoint(std::string bus_id, std::vector<uint64_t> columns);
// A Permutation endpoint of one key column, with a clock waiver.
PermutationCheck permutation_endpoint(std::string bus_id, uint64_t column,
                                      std::optional<uint64_t> selector = std::nullopt);

// An owned trace of 2^num_vars rows from raw little-endian cells, one byte
// string per column.
ColumnTrace owned_trace(uint64_t num_vars, std::span<const ColumnType> types,
                        const std::vector<std::vector<uint8_t>>& cells);

}  // namespace morvat::test
