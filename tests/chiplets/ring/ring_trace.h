#pragma once

// Traces of the ring chiplets made by the independent script
// ring_witness.py, as the prover sees them: physical columns in their cell
// form (a B32 or B16 cell is the image of the integer whose bits are its
// tower coordinates), the chiplet's virtual sources over them, and the roots
// of its circuit evaluated row by row (the next row of the last row is row 0).

#include <cstdint>
#include <string>
#include <vector>

#include "field/binary_field.h"
#include "program/ast_evaluator.h"
#include "program/chiplet_def.h"
#include "program/column_trace.h"
#include "sumcheck/column_source.h"
#include "tests/support/ring_witness.h"

namespace morvat::test {

// Runs the script with these arguments ("poly_arith 2 1", ...).
RingTrace python_ring_trace(const std::string& args, uint64_t seed);

// The trace in the prover's cell form over one definition.
class RingTraceView {
 public:
  RingTraceView(const ChipletDef& def, const RingTrace& trace);

  // Every root at the row.
  std::vector<B256> roots_at(uint64_t row) const;
  // Virtual column c at the row (polynomial form), and its tower form.
  B256 value(uint64_t column, uint64_t row) const { return sources_.at(column).value_at(row); }
  B256 tower_cell(uint64_t column, uint64_t row) const;
  const std::vector<TraceColumn>& columns() const { return cells_.columns; }
  uint64_t rows() const { return rows_; }

 private:
  uint64_t rows_;
  RingCells cells_;
  std::vector<ColumnSource> sources_;
  AstEvaluator evaluator_;
};

}  // namespace morvat::test
