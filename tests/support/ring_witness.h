#pragma once

// Honest traces of the catalogue's ring chiplets, built in C++ for tests and
// benchmarks that need them at speed: the PolyArith product of K polynomials
// by one term (FIPS 203 base-case multiplication) and the NTT chiplet's
// multiply-accumulate step of K outputs. Checked against the chiplets'
// circuits on every row (the circuits themselves are checked against the
// independent script tests/chiplets/ring/ring_witness.py).
//
// A trace is its physical columns, each cell the integer whose bits are the
// cell's tower coordinates (an expanded column's 32 bits, or the integer a
// value column holds); `columns` turns them into the prover's cell form.

#include <cstdint>
#include <vector>

#include "chiplets/ring/ntt_params.h"
#include "program/column_trace.h"
#include "program/column_type.h"

namespace morvat::test {

struct RingTrace {
  uint64_t rows = 0;
  std::vector<ColumnType> types;
  std::vector<std::vector<uint64_t>> values;  // [physical column][row]
};

// The trace of the PolyArith chiplet (K outputs, copy flag) for the products
// m[o] (x) term, coefficients below 3329.
RingTrace poly_arith_witness(uint64_t k, bool copy, const std::vector<std::vector<uint32_t>>& m,
                             const std::vector<uint32_t>& term);

// The trace of the NTT chiplet of the catalogue entry (its Mac step) for
// a[o] term coefficient-wise, coefficients below q.
RingTrace ntt_mac_witness(const NttParams& params, const std::vector<std::vector<uint32_t>>& a,
                          const std::vector<uint32_t>& term);

// The cells of a trace: one buffer per column (Bit one byte, B16 two, B32
// four) and borrowed TraceColumns over them.
struct RingCells {
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<TraceColumn> columns;
};
RingCells ring_cells(const RingTrace& trace);

}  // namespace morvat::test
