#pragma once

// A composite of the ring chiplets for whole-program tests: a main table that
// hands every polynomial to the chiplets and takes back every result over the
// coefficient bus, a PolyArith table (K = 2 outputs, no copy: m[0], m[1]
// times one term, FIPS 203 base-case multiplication) and an NTT table of the
// FIPS 204 ring (its multiply-accumulate step with K = 4: a[o] times one term,
// pointwise). Both chiplets are catalogue entries, so their kernels apply.
//
//   main (4,096 rows)  label B16, position B16, value B32, sel Bit
//     sel sel + sel = 0
//     "coef" endpoint (label, position, value) on the rows where sel is 1:
//     the PolyArith tuples (labels 1 .. 5), then the NTT tuples (labels
//     1 .. 9), 3,584 rows; the rest idle.
//
// The main table's tuples are computed here with integers (base-case and
// pointwise products modulo q), apart from the chiplets' witness generator.

#include <cstdint>
#include <vector>

#include "program/column_trace.h"
#include "program/program.h"

namespace morvat::test {

struct RingComposite {
  Program program;  // chiplet_defs: PolyArith, then NTT
  ColumnTrace main_trace;
  std::vector<ColumnTrace> chiplet_traces;  // PolyArith, then NTT
};

RingComposite build_ring_composite(uint64_t seed);

}  // namespace morvat::test
