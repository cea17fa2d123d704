#pragma once

// A chiplet trace's cells as plain B256 rows (through the independent
// reference reader) and the values of its constraint roots row by row, for
// tests that check a circuit against a witness.

#include <cstdint>
#include <span>
#include <vector>

#include "field/binary_field.h"
#include "program/ast_evaluator.h"
#include "program/poly_variant.h"

namespace morvat::test {

class ChipletRows {
 public:
  // rows[c][t]: source c (one per virtual column) at row t.
  ChipletRows(std::span<const PolyVariant> sources, uint64_t num_rows);

  uint64_t num_rows() const { return num_rows_; }
  uint64_t num_columns() const { return rows_.size(); }
  const B256& at(uint64_t column, uint64_t row) const { return rows_[column][row % num_rows_]; }

  // Every root at row t, the next row being t + 1 mod num_rows.
  std::vector<B256> roots_at(const AstEvaluator& ev, uint64_t row) const;

 private:
  uint64_t num_rows_;
  std::vector<std::vector<B256>> rows_;
};

}  // namespace morvat::test
